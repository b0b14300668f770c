/*
 * Gives the meetings' files owner-only modes and holds the file layer their private writes go
 * through. harden_private_files runs the whole pass: it hands the fixed files to harden_path and
 * the folders to harden_tree, which calls harden_path for each entry it reaches. Two of the
 * folders are walked only until the marker exists, and the marker is written after them. The layer
 * is one process-wide slot behind a mutex, read by write_private at each call.
 */
#include "sorvi/mote/privat.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/log.h"
#include "platform/base/own_file.h"

namespace sorvi::mote::privat {

namespace {
std::mutex g_layer_mu;
// Callers hold g_layer_mu; the slot starts with the real layer at first use.
std::shared_ptr<platform::FileLayer>& layer_slot() {
    static std::shared_ptr<platform::FileLayer> l = platform::posix_file_layer();
    return l;
}
}  // namespace

void warn_mode_not_changed(const std::expected<void, std::error_code>& outcome) {
    if (outcome) return;
    platform::log::warn(kLogTarget, "personvern: mode not changed ({})", outcome.error().message());
}

void set_file_layer(std::shared_ptr<platform::FileLayer> layer) {
    std::lock_guard lk(g_layer_mu);
    layer_slot() = layer ? std::move(layer) : platform::posix_file_layer();
}

platform::FileLayer* file_layer() {
    std::lock_guard lk(g_layer_mu);
    // The pointer carries no ownership: a layer must not be replaced while an open writer or a
    // running write still uses it.
    return layer_slot().get();
}

std::expected<void, platform::FileError> write_private(const std::filesystem::path& path, std::string_view bytes) {
    return platform::write_private_file(path, bytes, file_layer());
}

namespace {

bool look(const std::filesystem::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

void harden_path(const std::filesystem::path& path) {
    struct stat st {};
    if (!look(path, st)) return;
    const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if (!look(path, st) || S_ISLNK(st.st_mode) || (st.st_mode & 0777) == wanted) return;
    // A file with other names is a stranger's too: its mode is theirs.
    if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return;
    (void)::chmod(path.c_str(), wanted);
}

void harden_tree(const std::filesystem::path& path) {
    struct stat st {};
    if (!look(path, st) || S_ISLNK(st.st_mode)) return;
    // The mode comes before the listing, as 0700 also gives the owner the right to read the
    // folder.
    harden_path(path);
    if (!S_ISDIR(st.st_mode)) return;
    DIR* d = ::opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // The names are copied and the folder is closed by now, so a deep tree does not pile up open
    // descriptors.
    for (const auto& n : names) harden_tree(path / n);
}

void harden_private_files(const std::filesystem::path& data, bool harden_root) {
    struct stat st {};
    if (::stat(data.c_str(), &st) != 0) return;
    if (harden_root) harden_path(data);
    // Followed, as a synced folder is meant to be; the log says where to.
    for (const char* folder : {"notater", "mcp", "moter"})
        if (auto linked = platform::linked_folder(data / folder)) platform::log::warn(kLogTarget, "{}", *linked);
    // SQLite's side files can hold the same rows as the database, so they get its mode too.
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm", "history.db-journal",
                             "settings_store.json", "dictionary.json", "tilgang.json"})
        harden_path(data / name);
    harden_tree(data / "mcp");
    const std::filesystem::path marker = data / std::string(kMarker);
    // Only the name is looked up, not the content; deleting the marker makes the next start walk
    // both folders again.
    if (look(marker, st)) return;
    harden_tree(data / "moter");
    harden_tree(data / "recordings");
    // Created last, so a pass cut short before this point runs again at the next start.
    int fd = -1;
    if (int e = platform::open_own_file(marker, O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd)) {
        platform::log::warn(kLogTarget, "personvern: marker not written ({})", std::strerror(e));
        return;
    }
    if (::fchmod(fd, 0600) != 0)
        warn_mode_not_changed(std::unexpected(std::error_code(errno, std::generic_category())));
    const int written = platform::write_all(*platform::posix_file_layer(), fd, "1\n");
    ::close(fd);
    if (written != 0) platform::log::warn(kLogTarget, "personvern: marker not written ({})", std::strerror(written));
}

}  // namespace sorvi::mote::privat
