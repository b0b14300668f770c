#pragma once
// The installed program folder and the file operations that replace or move
// it.
//
// Vokra is installed as one self-contained folder, as Linux users know it
// from tarball applications:
//
//   vokra/
//     bin/vokra          the launcher a user starts (runs bin/vokra-app)
//     bin/vokra-app      the program
//     bin/llama-server   the local model server (found beside the program)
//     bin/vokra-open     starts "$1"/bin/vokra in a new session
//     lib/               the libraries of both programs
//     resources/         the program's resources
//     VERSION            the installed version, one line
//
// The program "runs from an install folder" when its executable lies in
// bin/ of a folder that holds VERSION; that folder is "the install folder",
// and its version is the first line of VERSION. A build tree has no
// VERSION beside bin/, so update checks and the move stay off there. The
// applications folder is ~/.local/opt; a copy must move into it when it
// runs from a read-only mount under /media/ or /run/media/.
//
// Every operation goes through Bundles, so tests run the update install and
// the move inside a temporary folder (`ScriptedBundles`) and fail any step
// on purpose.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace platform::system {

namespace fs = std::filesystem;

// The install folder of an executable: the parent of its bin/ folder when
// that holds VERSION; none otherwise.
std::optional<fs::path> install_folder_of(const fs::path& exe);

class Bundles {
public:
    virtual ~Bundles() = default;
    // The running program's path as a user starts it (its launcher, beside
    // it in bin/); none when it cannot be found.
    virtual std::optional<fs::path> executable() = 0;
    // The home folder (the applications folder lies below it); none when unknown.
    virtual std::optional<fs::path> home() = 0;
    // Whether `p` lies on a file system mounted read-only (false when unknown).
    virtual bool read_only(const fs::path& p) = 0;
    virtual std::expected<void, std::error_code> create_directory(const fs::path& p) = 0;
    virtual std::expected<void, std::error_code> remove_all(const fs::path& p) = 0;
    virtual std::expected<void, std::error_code> rename(const fs::path& from, const fs::path& to) = 0;
    // Copies the tree at `from` to the new folder `to`, keeping modes and
    // symbolic links (links are copied as links).
    virtual std::expected<void, std::error_code> copy_tree(const fs::path& from, const fs::path& to) = 0;
    virtual bool exists(const fs::path& p) = 0;
    virtual pid_t pid() = 0;
    // The file system's root: "/" here, a temporary folder in tests. The
    // removable-media folders ("media", "run/media") lie below it.
    virtual fs::path root() = 0;

    // The install folder's version (first line of VERSION, trimmed); none
    // when unreadable or empty.
    std::optional<std::string> version_of(const fs::path& install_folder);
    // The applications folder: home()/.local/opt.
    std::optional<fs::path> applications_folder();
};

// The real file system and process.
Bundles& system_bundles();

// The real operations, with hooks a test sets to fail a step or to answer
// for the process: each hook gets the operation's paths and returns an
// error code to fail it, or none to run it for real.
class ScriptedBundles final : public Bundles {
public:
    using Hook = std::function<std::optional<std::error_code>(const fs::path&, const fs::path&)>;

    std::optional<fs::path> exe;
    std::optional<fs::path> home_dir;
    std::function<bool(const fs::path&)> read_only_probe = [](const fs::path&) { return false; };
    Hook on_create, on_remove, on_rename, on_copy;
    pid_t process_id = 4242;

    std::optional<fs::path> executable() override { return exe; }
    std::optional<fs::path> home() override { return home_dir; }
    bool read_only(const fs::path& p) override { return read_only_probe(p); }
    std::expected<void, std::error_code> create_directory(const fs::path& p) override;
    std::expected<void, std::error_code> remove_all(const fs::path& p) override;
    std::expected<void, std::error_code> rename(const fs::path& from, const fs::path& to) override;
    std::expected<void, std::error_code> copy_tree(const fs::path& from, const fs::path& to) override;
    bool exists(const fs::path& p) override;
    pid_t pid() override { return process_id; }
    fs::path root() override { return root_dir; }
    fs::path root_dir = "/";
};

}  // namespace platform::system
