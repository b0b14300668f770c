// Where the program's libraries are looked for: only in absolute folders.
// An empty or relative entry in a RUNPATH or RPATH is the folder the program
// is started from (the home folder, for a login item), where anyone may put
// a library that would then run inside the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "headless_program.h"

namespace {

namespace fs = std::filesystem;

// The RUNPATH and RPATH entries of an ELF file, as readelf shows them.
std::vector<std::string> search_entries(const fs::path& file) {
    std::vector<std::string> out;
    const std::string cmd = "readelf -d '" + file.string() + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        const std::string l = line;
        if (l.find("(RUNPATH)") == std::string::npos && l.find("(RPATH)") == std::string::npos) continue;
        const auto open = l.find('['), close = l.rfind(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // Each entry, empty ones included ("a::b", "a:").
        const std::string list = l.substr(open + 1, close - open - 1);
        for (size_t from = 0;;) {
            const size_t colon = list.find(':', from);
            out.push_back(list.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
    pclose(p);
    return out;
}

bool absolute(const std::string& entry) { return entry.starts_with("/") || entry.starts_with("$ORIGIN"); }

// The files a running process has mapped that are not the system's own.
std::set<fs::path> own_mapped_files(pid_t pid) {
    std::set<fs::path> out;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos) continue;
        const fs::path f = line.substr(slash);
        const std::string s = f.string();
        if (s.starts_with("/usr/") || s.starts_with("/lib") || s.starts_with("/etc/") || s.starts_with("/dev/") ||
            s.starts_with("/memfd:") || s.find(" (deleted)") != std::string::npos)
            continue;
        out.insert(f);
    }
    return out;
}

TEST(LibrarySearch, NoProgramOrLibraryLooksInTheFolderItIsStartedFrom) {
    // A library the program needs, planted where it is started.
    platform::testing::TempDir here("vokra-cwd");
    const fs::path planted = here.path() / "libsodium.so.23";
    std::error_code ec;
    fs::copy_file("/usr/lib/x86_64-linux-gnu/libsodium.so.23", planted, ec);
    ASSERT_FALSE(ec) << ec.message();

    test::HeadlessProgram::Options o;
    o.cwd = here.path();
    test::HeadlessProgram vokra(o);
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    const std::set<fs::path> mapped = own_mapped_files(vokra.pid());
    for (const fs::path& f : mapped) EXPECT_NE(f.parent_path(), here.path()) << f << " was loaded";

    // Every program and library of the build and of its dependencies the
    // program loads, and the model server started beside it.
    // (The running program is the one the launcher started.)
    const fs::path running = fs::read_symlink("/proc/" + std::to_string(vokra.pid()) + "/exe");
    std::set<fs::path> files;
    for (const fs::path& f : mapped)
        if (f.extension() == ".so" || f.string().find(".so.") != std::string::npos || f == running) files.insert(f);
    EXPECT_TRUE(files.contains(running)) << running;
    const fs::path beside = fs::path(VOKRA_EXE).parent_path() / "llama-server";
    if (fs::exists(beside)) files.insert(fs::canonical(beside));
    EXPECT_GT(files.size(), 2u);
    for (const fs::path& f : files) {
        for (const std::string& e : search_entries(f))
            EXPECT_TRUE(absolute(e)) << f << " searches \"" << e << "\"";
    }
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
