#pragma once
// The built program in a folder of its own with the scripted stand-in as the
// llama-server beside it, where the program looks for its model server: a
// hard link of the program, the launcher and the desktop module (a copy where the folder
// is on another file system), its resources, and the stand-in. The stand-in reads its script
// from the model file, so the polish model in the data folder is its script.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/testing/temp_dir.h"

namespace polish_test {

class BesideFakeServer {
public:
    // This build's program, or the one VOKRA_PROGRAM_UNDER_TEST names (another build's).
    BesideFakeServer() : dir_("vokra-beside-fake", std::filesystem::path(VOKRA_EXE).parent_path()) {
        namespace fs = std::filesystem;
        const char* other = std::getenv("VOKRA_PROGRAM_UNDER_TEST");
        const fs::path built(other && *other ? other : VOKRA_EXE);
        std::error_code ec;
        // The launcher and, where the build has them, the program it runs
        // and the program's desktop module beside it.
        for (const fs::path& from : {built, built.parent_path() / "vokra-app", built.parent_path() / "libvokra-desktop.so"}) {
            if (from != built && !fs::exists(from)) continue;
            const fs::path to = from == built ? program() : dir_.path() / from.filename();
            fs::create_hard_link(from, to, ec);
            if (ec) fs::copy_file(from, to, ec);
            if (ec) return;
        }
        fs::create_directory_symlink(built.parent_path() / "resources", dir_.path() / "resources", ec);
        if (ec) return;
        fs::create_symlink(VOKRA_FAKE_LLAMA_SERVER, dir_.path() / "llama-server", ec);
        ok_ = !ec;
    }
    bool ok() const { return ok_; }
    std::filesystem::path program() const { return dir_.path() / "vokra"; }

private:
    platform::testing::TempDir dir_;
    bool ok_ = false;
};

}  // namespace polish_test
