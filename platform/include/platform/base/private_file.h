#pragma once
// Private files: written whole through a temporary file in the same folder
// (mode 0600), flushed to disk, then renamed over the target, so a reader
// sees the old or the new content and never a torn one. Folders are 0700.
//
// Every step goes through a FileLayer, which a test can make fail at any
// step (short write, full disk, failed fsync or rename).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class FileLayer {
public:
    virtual ~FileLayer() = default;
    // Each returns 0 or an errno value.
    virtual int open_exclusive(const std::filesystem::path& p, unsigned mode, int* fd) = 0;
    virtual int write(int fd, const char* data, size_t len, size_t* written) = 0;
    virtual int fsync(int fd) = 0;
    virtual int close(int fd) = 0;
    virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    virtual int unlink(const std::filesystem::path& p) = 0;
    virtual int fsync_dir(const std::filesystem::path& dir) = 0;
    // open(2) with these flags (O_CLOEXEC is added) and creation mode.
    virtual int open_file(const std::filesystem::path& p, int flags, unsigned mode, int* fd) = 0;
    // A positioned write (pwrite(2)).
    virtual int pwrite(int fd, const char* data, size_t len, std::uint64_t offset, size_t* written) = 0;
};

// The real POSIX layer.
std::shared_ptr<FileLayer> posix_file_layer();

// A layer that fails the nth call of one step (counting from 1) with an
// errno, or writes at most `short_write` bytes per call; else it passes on.
// open_file counts as an open, a positioned write as a write.
class FaultyFileLayer final : public FileLayer {
public:
    enum class Step { open, write, fsync, close, rename, fsync_dir };
    explicit FaultyFileLayer(std::shared_ptr<FileLayer> inner = posix_file_layer());
    void fail(Step step, int nth, int err);
    void set_short_write(size_t max_bytes) { short_write_ = max_bytes; }
    void clear();

    int open_exclusive(const std::filesystem::path& p, unsigned mode, int* fd) override;
    int write(int fd, const char* data, size_t len, size_t* written) override;
    int fsync(int fd) override;
    int close(int fd) override;
    int rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
    int unlink(const std::filesystem::path& p) override;
    int fsync_dir(const std::filesystem::path& dir) override;
    int open_file(const std::filesystem::path& p, int flags, unsigned mode, int* fd) override;
    int pwrite(int fd, const char* data, size_t len, std::uint64_t offset, size_t* written) override;

private:
    int check(Step s);
    std::shared_ptr<FileLayer> inner_;
    Step fail_step_{};
    int fail_nth_ = 0;
    int fail_err_ = 0;
    std::atomic<int> counts_[6] = {};
    size_t short_write_ = 0;
};

struct FileError {
    std::string message;  // "failed to write /path: No space left on device"
    int code = 0;         // errno
};

// Writes data to path as a private file. On failure the target is untouched
// and no temporary file is left behind.
std::expected<void, FileError> write_private_file(const std::filesystem::path& path,
                                                  std::string_view data,
                                                  FileLayer* layer = nullptr);

// A private file written in pieces: every write goes to the temporary file,
// and commit() syncs it and renames it over the target. A writer dropped
// without a successful commit, or whose write failed, removes its temporary
// file and leaves the target untouched.
class PrivateFileWriter {
public:
    static std::expected<PrivateFileWriter, FileError> create(const std::filesystem::path& path,
                                                              FileLayer* layer = nullptr);
    PrivateFileWriter(PrivateFileWriter&& other) noexcept;
    PrivateFileWriter& operator=(PrivateFileWriter&&) = delete;
    ~PrivateFileWriter();

    // The whole of `data`, or an error after which the writer is spent.
    std::expected<void, FileError> write(std::string_view data);
    std::expected<void, FileError> commit();

private:
    PrivateFileWriter(FileLayer& layer, std::filesystem::path path, std::filesystem::path tmp, int fd)
        : layer_(&layer), path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd) {}
    std::unexpected<FileError> abandon(const char* what, int code);

    FileLayer* layer_;
    std::filesystem::path path_, tmp_;
    int fd_ = -1;
    bool open_ = true;  // the temporary file exists and is ours
};

// Removes the temporaries "<path>.tmp-<pid>-<hex>" that writers killed
// between write and rename left: those whose pid no process has, or whose
// pid's process started after they were last written. A live writer's are
// kept. Returns how many were removed. Writers call it on their first save
// of a path in the process.
size_t remove_stale_temporaries(const std::filesystem::path& path, FileLayer* layer = nullptr);

// Creates the folder (and parents) with mode 0700 for the ones it makes.
std::expected<void, FileError> create_private_dir(const std::filesystem::path& dir);

// Writes all of `data` at the file's position (or at `offset`), retrying
// short writes; 0 or an errno value.
int write_all(FileLayer& layer, int fd, std::string_view data);
int pwrite_all(FileLayer& layer, int fd, std::string_view data, std::uint64_t offset);

// Reads a whole file.
std::expected<std::string, FileError> read_file(const std::filesystem::path& path);
// Reads a whole file that is no link (ELOOP where the name is one).
std::expected<std::string, FileError> read_file_no_link(const std::filesystem::path& path);

// ---- files of the program's own ------------------------------------------
//
// A name where the program keeps a file may hold a stranger's entry: a link
// to a file elsewhere, or a hard link to one. The program writes through
// none of them; it leaves the entry alone and keeps its file beside it.

// Why the entry at `path` is not a file the program may write in place: a
// symbolic link, not a regular file, or a regular file with other names
// too. None when the name is free or holds a plain file.
std::optional<std::string> foreign_entry(const std::filesystem::path& path);

// Where to keep the file meant for `path`: `path` itself, or when a
// stranger's entry holds it (or holds one of its companions, the names with
// a suffix appended, as a database's "-wal"), a kept name beside it
// (kept_name: "<stem>.vokra-kept<ext>", "<stem>.vokra-kept-2<ext>" ...): the
// one that holds the program's file (the last written, should there be more),
// else the first whose names are free. `refused` says why `path` was passed
// over; `path` is empty when no name is left.
struct OwnPlace {
    std::filesystem::path path;
    std::optional<std::string> refused;
};
OwnPlace own_place(const std::filesystem::path& path, std::initializer_list<std::string_view> companions = {});

// The n-th name (from 1) own_place keeps a file for `path` under. The mark
// puts a dot in the stem, which no record's name of a store has (ids are
// letters, digits, '-' and '_'), and keeps the extension, so a folder's
// listing by extension still sees it.
std::filesystem::path kept_name(const std::filesystem::path& path, int n);
// How many kept names own_place tries (n from 1 to this).
inline constexpr int kKeptNames = 9;
// The name `kept` is a kept name of, when it is one.
std::optional<std::filesystem::path> kept_for(const std::filesystem::path& kept);

// own_place, with the warning "Left <path> alone (<why>); keeping <file> as
// <name> instead" logged under `target` when it passes the name over.
std::filesystem::path own_place_logged(const std::filesystem::path& path, std::string_view target,
                                       std::initializer_list<std::string_view> companions = {});

// open(2) of a file the program writes in place: never through a symbolic
// link (ELOOP), only a regular file (EINVAL) with no other name (EMLINK);
// O_TRUNC cuts it only once it has passed. 0 or an errno value.
int open_own_file(const std::filesystem::path& path, int flags, unsigned mode, int* fd);

// True for an errno value with which the disk refuses more bytes (no space
// left, the quota used up, the file-size limit): a write that cannot go on
// until the user makes room, as opposed to one a retry or a resume may finish.
bool is_out_of_space(int err);

}  // namespace platform
