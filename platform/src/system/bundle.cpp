/*
 * Does the file operations needed to find, create, copy and remove a program's install folder. Two
 * implementations of Bundles share the helpers in real: SystemBundles passes its calls straight to
 * them, while ScriptedBundles first asks an optional hook and goes on to the real operation only
 * if the hook gives no error. Filesystem failures come back as error codes inside std::expected,
 * since the helpers use the overloads that take a std::error_code.
 */
#include "platform/system/bundle.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/system/process.h"

namespace platform::system {

namespace {

std::expected<void, std::error_code> result(const std::error_code& ec) {
    if (ec) return std::unexpected(ec);
    return {};
}

namespace real {

std::expected<void, std::error_code> create_directory(const fs::path& p) {
    std::error_code ec;
    // The library reports a folder that is already there as false without an error. That becomes
    // file_exists, so success means that this very call made the folder.
    if (!fs::create_directory(p, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    return result(ec);
}

// A path that isn't there counts as success, because fs::remove_all then removes nothing and sets
// no error.
std::expected<void, std::error_code> remove_all(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
    return result(ec);
}

std::expected<void, std::error_code> rename(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return result(ec);
}

std::expected<void, std::error_code> copy_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // Copying onto an existing folder would merge the two trees, so a target that is already there
    // is refused.
    if (fs::exists(to, ec)) return std::unexpected(std::make_error_code(std::errc::file_exists));
    // Directories are made with their source's attributes, files keep their
    // modes, links stay links.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    return result(ec);
}

// A path that can't be examined counts as absent, and so does a link whose target is gone.
bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace real

class SystemBundles final : public Bundles {
public:
    std::optional<fs::path> executable() override {
        auto p = launch_executable();
        if (!p) return std::nullopt;
        return *p;
    }
    std::optional<fs::path> home() override {
        const char* h = std::getenv("HOME");
        // An empty HOME is treated like an unset one, so no relative path is built from it.
        if (!h || !*h) return std::nullopt;
        return fs::path(h);
    }
    bool read_only(const fs::path& p) override {
        struct statvfs st {};
        // When statvfs fails, as for a missing path, the answer is false, the same as for a
        // writable place.
        return ::statvfs(p.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
    }
    std::expected<void, std::error_code> create_directory(const fs::path& p) override { return real::create_directory(p); }
    std::expected<void, std::error_code> remove_all(const fs::path& p) override { return real::remove_all(p); }
    std::expected<void, std::error_code> rename(const fs::path& from, const fs::path& to) override {
        return real::rename(from, to);
    }
    std::expected<void, std::error_code> copy_tree(const fs::path& from, const fs::path& to) override {
        return real::copy_tree(from, to);
    }
    bool exists(const fs::path& p) override { return real::exists(p); }
    pid_t pid() override { return ::getpid(); }
    fs::path root() override { return "/"; }
};

// An unset hook gives nullopt, which lets the real operation go ahead. Operations on a single path
// leave b empty.
std::optional<std::error_code> ask(const ScriptedBundles::Hook& hook, const fs::path& a, const fs::path& b = {}) {
    return hook ? hook(a, b) : std::nullopt;
}

}  // namespace

// For /opt/app/bin/tool this gives /opt/app, provided that /opt/app/VERSION is a regular file. A
// relative bin/tool gives nothing, because the parent of bin is empty.
std::optional<fs::path> install_folder_of(const fs::path& exe) {
    const fs::path bin = exe.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    const fs::path root = bin.parent_path();
    std::error_code ec;
    if (root.empty() || !fs::is_regular_file(root / "VERSION", ec)) return std::nullopt;
    return root;
}

// Takes the first line without its surrounding blanks, so " 1.2 \r" gives "1.2". A blank first
// line gives nullopt even if later lines hold text.
std::optional<std::string> Bundles::version_of(const fs::path& install_folder) {
    std::ifstream in(install_folder / "VERSION");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    constexpr std::string_view ws = " \t\r\n";
    auto b = line.find_first_not_of(ws);
    if (b == std::string::npos) return std::nullopt;
    return line.substr(b, line.find_last_not_of(ws) - b + 1);
}

std::optional<fs::path> Bundles::applications_folder() {
    auto h = home();
    if (!h) return std::nullopt;
    return *h / ".local" / "opt";
}

Bundles& system_bundles() {
    static SystemBundles b;
    return b;
}

std::expected<void, std::error_code> ScriptedBundles::create_directory(const fs::path& p) {
    if (auto e = ask(on_create, p)) return std::unexpected(*e);
    return real::create_directory(p);
}

std::expected<void, std::error_code> ScriptedBundles::remove_all(const fs::path& p) {
    if (auto e = ask(on_remove, p)) return std::unexpected(*e);
    return real::remove_all(p);
}

std::expected<void, std::error_code> ScriptedBundles::rename(const fs::path& from, const fs::path& to) {
    if (auto e = ask(on_rename, from, to)) return std::unexpected(*e);
    return real::rename(from, to);
}

std::expected<void, std::error_code> ScriptedBundles::copy_tree(const fs::path& from, const fs::path& to) {
    if (auto e = ask(on_copy, from, to)) return std::unexpected(*e);
    return real::copy_tree(from, to);
}

bool ScriptedBundles::exists(const fs::path& p) { return real::exists(p); }

}  // namespace platform::system
