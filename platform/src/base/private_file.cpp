/*
 * Saves a file by writing a temporary beside it, syncing that and renaming it over the name, so a
 * reader finds the old content or the new. The steps of a save go through a FileLayer, which lets
 * FaultyFileLayer fail a chosen one. Where a link or something other than a plain file holds the
 * name, own_place picks a kept name in the same folder, and take_back_own_file moves the file back
 * once the name is free. Both answers depend on the companions passed, so a store has to pass the
 * same ones each time.
 */
#include "platform/base/private_file.h"
#include "platform/base/own_file.h"
#include "platform/base/proc_stat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_set>

#include "platform/base/log.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
// Each call returns 0 or the errno and fills its out parameter only on success. EINTR is handed up
// as it is: the write loops of the callers retry it.
class PosixFileLayer final : public FileLayer {
public:
    int open_exclusive(const fs::path& p, unsigned mode, int* fd) override {
        // O_EXCL fails if anything has the name already, a symbolic link included, so a temporary
        // is not written through an existing entry.
        int f = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (f < 0) return errno;
        ::fchmod(f, mode);  // umask must not widen or narrow it
        *fd = f;
        return 0;
    }
    int write(int fd, const char* data, size_t len, size_t* written) override {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) return errno;
        *written = static_cast<size_t>(n);
        return 0;
    }
    int fsync(int fd) override { return ::fsync(fd) == 0 ? 0 : errno; }
    int close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }
    int rename(const fs::path& from, const fs::path& to) override {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    }
    int unlink(const fs::path& p) override { return ::unlink(p.c_str()) == 0 ? 0 : errno; }
    int fsync_dir(const fs::path& dir) override {
        // A bare file name has an empty parent path, which stands for the current folder.
        int f = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (f < 0) return errno;
        // The result is taken before the close, which may change errno.
        int rc = ::fsync(f) == 0 ? 0 : errno;
        ::close(f);
        return rc;
    }
    int open_file(const fs::path& p, int flags, unsigned mode, int* fd) override {
        // A file opened to be written is one of the program's own.
        if ((flags & O_ACCMODE) != O_RDONLY) return open_own_file(p, flags, mode, fd);
        int f = ::open(p.c_str(), flags | O_CLOEXEC, mode);
        if (f < 0) return errno;
        *fd = f;
        return 0;
    }
    int pwrite(int fd, const char* data, size_t len, std::uint64_t offset, size_t* written) override {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0) return errno;
        *written = static_cast<size_t>(n);
        return 0;
    }
};

FileError err(const char* what, const fs::path& p, int code) {
    return FileError{std::string("failed to ") + what + " " + p.string() + ": " + std::strerror(code), code};
}

constexpr std::string_view kTarget = "platform::files";
constexpr std::string_view kTempMark = ".tmp-";

std::string temp_suffix() {
    // One generator per thread, so no lock is needed.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::ostringstream s;
    // Gives for example ".tmp-812-9f3c". The pid is what later lets remove_stale_temporaries tell
    // whether the writer still runs.
    s << kTempMark << ::getpid() << "-" << std::hex << rng();
    return s.str();
}

std::expected<std::string, FileError> read_whole(const fs::path& path, int flags);

// True the first time in the process a name is passed over, so that a
// store saved often warns once.
bool warn_once(const fs::path& named) {
    static auto* mu = new std::mutex;
    static auto* warned = new std::unordered_set<std::string>;
    std::lock_guard lk(*mu);
    // insert reports true only for a name not yet in the set.
    return warned->insert(named.string()).second;
}

// The writer's pid in a temporary's name "<file>.tmp-<pid>-<hex>" past the
// file's own name, or 0.
pid_t writer_of(std::string_view rest) {
    // For "812-9f3c" the dash is at 3. No dash, no pid before it or nothing after it means the
    // name is not one of ours.
    const size_t dash = rest.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) return 0;
    for (char c : rest.substr(0, dash))
        if (c < '0' || c > '9') return 0;
    for (char c : rest.substr(dash + 1))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return 0;
    const long pid = std::strtol(std::string(rest.substr(0, dash)).c_str(), nullptr, 10);
    // Zero and numbers too large for pid_t give 0 as well, which makes the caller leave the file
    // alone.
    return pid > 0 && pid <= std::numeric_limits<pid_t>::max() ? static_cast<pid_t>(pid) : 0;
}

// When the process with this pid started, in seconds since the epoch, from
// its clock ticks since boot; 0 when unknown.
double started_at(pid_t pid) {
    const auto rest = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (!rest) return 0;
    std::istringstream fields(*rest);
    std::string ticks;
    // The first word of `rest` counts as field 3, so `ticks` holds field 22 when the loop ends.
    for (int field = 3; field <= 22; ++field)  // the 22nd field is the start
        if (!(fields >> ticks)) return 0;
    std::ifstream boot("/proc/stat");
    for (std::string key; boot >> key;)
        if (key == "btime") {
            double btime = 0;
            if (!(boot >> btime)) return 0;
            // With a btime of 1000 and 250 ticks at 100 a second, the start is 1002.5.
            return btime + std::strtod(ticks.c_str(), nullptr) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
    return 0;
}

// True when the writer of a temporary last written at mtime is gone: no
// process has its pid, or the one that has it started later (with a margin
// for the boot time's whole seconds).
bool writer_gone(pid_t pid, double mtime) {
    // Signal 0 sends nothing and only tests the pid. A failure other than ESRCH, such as EPERM,
    // means a process is there, so its start time decides.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    const double start = started_at(pid);
    // An unknown start counts as a writer still alive. A file written at 1000 is stale if the
    // process started at 1003 (1000 < 1001), but not if it started at 1001.
    return start > 0 && mtime < start - 2.0;
}
}  // namespace

size_t remove_stale_temporaries(const fs::path& path, FileLayer* layer) {
    FileLayer& fl = layer ? *layer : *posix_file_layer();
    // For "a.json" the prefix is "a.json.tmp-", so what follows it begins with the pid.
    const std::string prefix = path.filename().string() + std::string(kTempMark);
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    std::error_code ec;
    size_t removed = 0;
    // An error in listing ends the loop quietly: a folder that cannot be read just yields no
    // removals.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const pid_t pid = writer_of(std::string_view(name).substr(prefix.size()));
        struct stat st{};
        // lstat looks at the entry itself, so a link with a matching name is passed over and not
        // followed.
        if (pid == 0 || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        if (writer_gone(pid, mtime) && fl.unlink(it->path()) == 0) ++removed;
    }
    return removed;
}

std::shared_ptr<FileLayer> posix_file_layer() {
    // Never destroyed: a detached writer may still use it while the process exits.
    static auto* layer = new std::shared_ptr<FileLayer>(std::make_shared<PosixFileLayer>());
    return *layer;
}

FaultyFileLayer::FaultyFileLayer(std::shared_ptr<FileLayer> inner) : inner_(std::move(inner)) {}

// Arms one failure: the nth call of `step` from now on returns `err`, and calls after it pass
// again. An nth of 0 arms nothing.
void FaultyFileLayer::fail(Step step, int nth, int err) {
    fail_step_ = step;
    fail_nth_ = nth;
    fail_err_ = err;
    for (auto& c : counts_) c.store(0);
}

void FaultyFileLayer::clear() {
    // The counts stay as they are; fail() sets them back to zero.
    fail_nth_ = 0;
    short_write_ = 0;
}

int FaultyFileLayer::check(Step s) {
    // Counted before the test, so nth 1 is the first call. open_exclusive and open_file share one
    // count, as do write and pwrite.
    int n = ++counts_[static_cast<int>(s)];
    if (fail_nth_ > 0 && s == fail_step_ && n == fail_nth_) return fail_err_;
    return 0;
}

int FaultyFileLayer::open_exclusive(const fs::path& p, unsigned mode, int* fd) {
    if (int e = check(Step::open)) return e;
    return inner_->open_exclusive(p, mode, fd);
}
int FaultyFileLayer::write(int fd, const char* data, size_t len, size_t* written) {
    if (int e = check(Step::write)) return e;
    // A shortened write is still a success, which makes the caller's loop go round for the rest.
    if (short_write_ > 0 && len > short_write_) len = short_write_;
    return inner_->write(fd, data, len, written);
}
int FaultyFileLayer::fsync(int fd) {
    if (int e = check(Step::fsync)) return e;
    return inner_->fsync(fd);
}
int FaultyFileLayer::close(int fd) {
    // The real close comes first, so the descriptor is released even when a failure is reported.
    int rc = inner_->close(fd);
    if (int e = check(Step::close)) return e;
    return rc;
}
int FaultyFileLayer::rename(const fs::path& from, const fs::path& to) {
    if (int e = check(Step::rename)) return e;
    return inner_->rename(from, to);
}
// Has no step of its own, so cleaning up after an injected failure still reaches the inner layer.
int FaultyFileLayer::unlink(const fs::path& p) { return inner_->unlink(p); }
int FaultyFileLayer::fsync_dir(const fs::path& dir) {
    if (int e = check(Step::fsync_dir)) return e;
    return inner_->fsync_dir(dir);
}
int FaultyFileLayer::open_file(const fs::path& p, int flags, unsigned mode, int* fd) {
    if (int e = check(Step::open)) return e;
    return inner_->open_file(p, flags, mode, fd);
}
int FaultyFileLayer::pwrite(int fd, const char* data, size_t len, std::uint64_t offset, size_t* written) {
    if (int e = check(Step::write)) return e;
    if (short_write_ > 0 && len > short_write_) len = short_write_;
    return inner_->pwrite(fd, data, len, offset, written);
}

int write_all(FileLayer& layer, int fd, std::string_view data) {
    while (!data.empty()) {
        size_t n = 0;
        if (int e = layer.write(fd, data.data(), data.size(), &n)) {
            if (e == EINTR) continue;
            return e;
        }
        // No progress and no error would loop forever, so it ends as an I/O error.
        if (n == 0) return EIO;
        data.remove_prefix(n);
    }
    return 0;
}

int pwrite_all(FileLayer& layer, int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        size_t n = 0;
        if (int e = layer.pwrite(fd, data.data(), data.size(), offset, &n)) {
            if (e == EINTR) continue;
            return e;
        }
        if (n == 0) return EIO;
        data.remove_prefix(n);
        // The offset moves with the data: of 10 bytes at offset 100, a first write of 4 leaves 6
        // to go to 104.
        offset += n;
    }
    return 0;
}

std::expected<PrivateFileWriter, FileError> PrivateFileWriter::create(const fs::path& path, FileLayer* layer) {
    // Null means the real disk. A layer passed in has to outlive the writer, which may call it as
    // late as its destructor.
    FileLayer& fl = layer ? *layer : *posix_file_layer();
    {
        // The first save of a file in this process clears what killed writers
        // left. Never destroyed: a detached writer may save while the process exits.
        static auto* mu = new std::mutex;
        static auto* swept = new std::unordered_set<std::string>;
        std::lock_guard lk(*mu);
        // The sweep runs under the lock, so another thread saving the same file for the first time
        // waits until it is over.
        if (swept->insert(path.string()).second) remove_stale_temporaries(path, &fl);
    }
    // In the same folder as the target, so that the rename in commit() stays within one file
    // system.
    fs::path tmp = path.string() + temp_suffix();
    int fd = -1;
    if (int e = fl.open_exclusive(tmp, 0600, &fd)) return std::unexpected(err("create", tmp, e));
    return PrivateFileWriter(fl, path, std::move(tmp), fd);
}

PrivateFileWriter::PrivateFileWriter(PrivateFileWriter&& o) noexcept
    : layer_(o.layer_), path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(o.fd_), open_(o.open_) {
    // The source gives up both the descriptor and the temporary; otherwise its destructor would
    // close and unlink what the new writer still uses.
    o.fd_ = -1;
    o.open_ = false;
}

PrivateFileWriter::~PrivateFileWriter() {
    // A writer dropped before commit() removes its temporary and leaves the target untouched.
    if (open_) abandon("write", 0);
}

// Common way out of every failed step: closes, removes the temporary and returns the error for the
// caller to pass on. The message names the target, not the temporary.
std::unexpected<FileError> PrivateFileWriter::abandon(const char* what, int code) {
    // commit() sets fd_ to -1 once it has closed. Closing the number again could hit a file
    // another thread has just opened.
    if (fd_ >= 0) layer_->close(fd_);
    fd_ = -1;
    if (open_) layer_->unlink(tmp_);
    open_ = false;
    return std::unexpected(err(what, path_, code));
}

std::expected<void, FileError> PrivateFileWriter::write(std::string_view data) {
    // After a failure or a finished commit, further calls end here with EBADF.
    if (!open_ || fd_ < 0) return std::unexpected(err("write", path_, EBADF));
    size_t off = 0;
    while (off < data.size()) {
        size_t n = 0;
        int e = layer_->write(fd_, data.data() + off, data.size() - off, &n);
        if (e == EINTR) continue;
        if (e) return abandon("write", e);
        // A write that takes nothing is reported as a full disk, since trying again might never
        // end.
        if (n == 0) return abandon("write", ENOSPC);
        off += n;
    }
    return {};
}

std::expected<void, FileError> PrivateFileWriter::commit() {
    if (!open_ || fd_ < 0) return std::unexpected(err("write", path_, EBADF));
    // The data must be on disk before the rename; otherwise a power cut could leave the name
    // pointing at an empty or partial file.
    if (int e = layer_->fsync(fd_)) return abandon("sync", e);
    int ce = layer_->close(fd_);
    // Cleared before the result is looked at: a descriptor is not closed twice, even when its
    // close reported an error.
    fd_ = -1;
    if (ce) return abandon("close", ce);
    // A rename replaces a stranger's link under the name, never writes
    // through it: the file is the program's own, the link's target as it was.
    if (auto why = foreign_entry(path_))
        log::warn(kTarget, "Replaced {} ({}) with a file of its own; what it led to is left as it was", path_.string(),
                  *why);
    // Until this succeeds the old file is still in place, and a failure removes only the
    // temporary.
    if (int e = layer_->rename(tmp_, path_)) return abandon("rename", e);
    // The temporary's name is gone now, so the destructor has nothing left to unlink.
    open_ = false;
    // The rename is done; a failed folder sync only weakens durability.
    layer_->fsync_dir(path_.parent_path());
    return {};
}

// Writes under exactly this name, replacing a link found there, whereas write_private_file moves
// aside to a kept name.
std::expected<void, FileError> replace_private_file(const fs::path& path, std::string_view data, FileLayer* layer) {
    auto w = PrivateFileWriter::create(path, layer);
    if (!w) return std::unexpected(std::move(w.error()));
    if (auto r = w->write(data); !r) return r;
    return w->commit();
}

std::expected<void, FileError> write_private_file(const fs::path& named, std::string_view data, FileLayer* layer) {
    // A stranger's entry under the name stays as it is; the file is kept beside it.
    OwnPlace place = own_place(named);
    // Empty when every kept name is held by a stranger's entry too: nothing is written then.
    if (place.path.empty()) return std::unexpected(err("find a name of its own for", named, ELOOP));
    if (place.refused && warn_once(named))
        log::warn(kTarget, "Left {} alone ({}); keeping {} as {} instead", named.string(), *place.refused,
                  named.filename().string(), place.path.filename().string());
    auto w = PrivateFileWriter::create(place.path, layer);
    if (!w) return std::unexpected(std::move(w.error()));
    if (auto r = w->write(data); !r) return r;
    return w->commit();
}

std::expected<void, FileError> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::path cur;
    // For "/a/b" the parts are "/", "a" and "b", so `cur` grows one folder at a time. Folders
    // already there keep their mode; new ones get 0700.
    for (const auto& part : dir) {
        cur /= part;
        if (cur.empty() || fs::exists(cur, ec)) continue;
        // EEXIST is accepted because another process may have made the folder since the test
        // above. If the entry is no folder, the check after the loop reports it.
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(err("create folder", cur, errno));
    }
    if (!fs::is_directory(dir, ec)) return std::unexpected(err("create folder", dir, ENOTDIR));
    return {};
}

std::optional<std::string> foreign_entry(const fs::path& path) {
    struct stat st {};
    // A name that is missing or cannot be examined gives none, just as a plain file does, so none
    // does not mean the file exists.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_nlink > 1) return "it has other names: a hard link";
    return std::nullopt;
}

namespace {
// Why a name, or one of its companions', holds a stranger's entry.
std::optional<std::string> refusal(const fs::path& p, std::initializer_list<std::string_view> companions) {
    if (auto w = foreign_entry(p)) return w;
    // A companion is a suffix on the full name: "-wal" for "a.db" tests "a.db-wal". The reason
    // then starts with that name.
    for (std::string_view c : companions)
        if (auto w = foreign_entry(p.string() + std::string(c))) return p.filename().string() + std::string(c) + ": " + *w;
    return std::nullopt;
}

// Kept names are tried each only while a stranger's entry holds the ones
// before it: more than a few never happens, and every read of a store
// looks at them all (kKeptNames), as at an earlier version's names.
constexpr std::string_view kKeptMark = ".vokra-kept";

struct Found {
    fs::path path;
    struct timespec mtime {};
};

// A plain regular file under `p` whose companions hold no stranger's entry.
std::optional<Found> plain_file(const fs::path& p, std::initializer_list<std::string_view> companions) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1 || refusal(p, companions))
        return std::nullopt;
    return Found{p, st.st_mtim};
}

bool newer(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The program's file among the kept names of `path` (the last written where
// more than one is there), and the first kept name that is free.
struct KeptNames {
    std::optional<Found> file;
    fs::path first_free;
};
KeptNames scan_kept(const fs::path& path, std::initializer_list<std::string_view> companions) {
    KeptNames out;
    // Looks at all the names without stopping at the first file, because a later one may have been
    // written more recently.
    for (int n = 1; n <= kKeptNames; ++n) {
        const fs::path name = kept_name(path, n);
        if (auto f = plain_file(name, companions)) {
            // Only a strictly newer file replaces the one found, so on equal times the lower
            // number stays.
            if (!out.file || newer(f->mtime, out.file->mtime)) out.file = std::move(f);
        } else if (out.first_free.empty() && !refusal(name, companions)) {
            // Neither a plain file nor a stranger's entry is here or at its companions, so the
            // name can be taken.
            out.first_free = name;
        }
    }
    return out;
}

// The file an earlier version kept for `path` as "<stem>-N<ext>": the first
// plain one the store takes for its own.
std::optional<fs::path> earlier_kept(const fs::path& path, std::initializer_list<std::string_view> companions,
                                     const EarlierKept& earlier) {
    // An empty function means the store knows no earlier names, and none are tried.
    if (!earlier) return std::nullopt;
    const std::string stem = path.stem().string(), ext = path.extension().string();
    // Numbering starts at 2: for "a.json" the first name tried is "a-2.json".
    for (int n = 2; n <= kKeptNames + 1; ++n) {
        const fs::path name = path.parent_path() / (stem + "-" + std::to_string(n) + ext);
        // Such a name may as well be a user's own file, so being plain is not enough: `earlier`
        // has to accept it.
        if (plain_file(name, companions) && earlier(name)) return name;
    }
    return std::nullopt;
}

bool entry_exists(const fs::path& p) {
    struct stat st {};
    // An error other than ENOENT counts as an entry, so nothing is moved onto a name that could
    // not be examined.
    return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// Moves `from` and its companions to `to`; what went wrong, or none.
std::optional<std::string> move_with_companions(const fs::path& from, const fs::path& to,
                                                std::initializer_list<std::string_view> companions) {
    // The companions first: a database's journal never lands beside the
    // wrong file.
    for (std::string_view c : companions) {
        const std::string f = from.string() + std::string(c);
        // A companion that does not exist is skipped; the main file below has to be there.
        if (entry_exists(f) && ::rename(f.c_str(), (to.string() + std::string(c)).c_str()) != 0)
            return "Could not move " + f + " to " + to.filename().string() + std::string(c) + ": " + std::strerror(errno);
    }
    if (::rename(from.c_str(), to.c_str()) != 0)
        return "Could not move " + from.string() + " to " + to.filename().string() + ": " + std::strerror(errno);
    // Makes the renames durable. Its result is ignored because the files have already moved.
    posix_file_layer()->fsync_dir(to.parent_path());
    return std::nullopt;
}
}  // namespace

// The mark goes between stem and extension, and the first name carries no number: for "a.json", n
// = 2 puts "-2" after the mark and before ".json".
fs::path kept_name(const fs::path& path, int n) {
    std::string name = path.stem().string() + std::string(kKeptMark);
    if (n > 1) name += "-" + std::to_string(n);
    return path.parent_path() / (name + path.extension().string());
}

// The reverse of kept_name: the name a kept file stands in for, or none if it is no kept name.
std::optional<fs::path> kept_for(const fs::path& kept) {
    const std::string name = kept.filename().string();
    // The last mark counts, so a file whose own name contains the mark is still found from its
    // kept name. A mark at the very start leaves no stem.
    const size_t at = name.rfind(kKeptMark);
    if (at == std::string::npos || at == 0) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(at + kKeptMark.size());
    int n = 1;
    if (rest.starts_with('-')) {
        // With "-12.json" left, `digits` is 3, the number is "12" and ".json" remains.
        const size_t digits = rest.find('.') == std::string_view::npos ? rest.size() : rest.find('.');
        const std::string number(rest.substr(1, digits - 1));
        // At most two digits and no leading zero, which also keeps std::stoi below from throwing.
        if (number.empty() || number.size() > 2 || number[0] == '0' ||
            !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        n = std::stoi(number);
        rest.remove_prefix(digits);
    }
    const fs::path named = kept.parent_path() / (name.substr(0, at) + std::string(rest));
    // Building the name again refuses spellings kept_name does not produce, such as "-1", since
    // the first name has no number.
    if (kept_name(named, n) != kept) return std::nullopt;
    return named;
}

// For a store that takes any plain file with an earlier kept name as its own, without looking
// inside.
bool any_earlier_kept(const fs::path&) { return true; }

std::optional<std::string> linked_folder(const fs::path& dir) {
    std::error_code ec;
    // symlink_status examines the link itself; a status that followed it would not show a link.
    if (!fs::is_symlink(fs::symlink_status(dir, ec))) return std::nullopt;
    const fs::path target = fs::canonical(dir, ec);
    return "The folder " + dir.string() + " is a symbolic link: its files are kept in " +
           (ec ? fs::read_symlink(dir, ec).string() + " (not there: " + ec.message() + ")" : target.string());
}

// Gives the name itself, with no reason, when nothing foreign holds it or its companions.
// Otherwise the reason comes with a kept name.
OwnPlace own_place(const fs::path& path, std::initializer_list<std::string_view> companions) {
    auto refused = refusal(path, companions);
    if (!refused) return {path, std::nullopt};
    KeptNames kept = scan_kept(path, companions);
    // An existing kept file goes before a free name, so later saves and reads stay with the same
    // file. The path is empty when there is neither.
    return {kept.file ? kept.file->path : kept.first_free, std::move(refused)};
}

// Returns a sentence for the log, about a move done, refused or failed, and none when there is
// nothing to tell. Callers go on in each case.
std::optional<std::string> take_back_own_file(const fs::path& path, std::initializer_list<std::string_view> companions,
                                              const EarlierKept& earlier) {
    KeptNames kept = scan_kept(path, companions);
    if (refusal(path, companions)) {
        // Still held: a file an earlier version kept moves to a kept name of
        // this one's, where own_place finds it.
        if (kept.file || kept.first_free.empty()) return std::nullopt;
        const auto old = earlier_kept(path, companions, earlier);
        if (!old) return std::nullopt;
        if (auto failed = move_with_companions(*old, kept.first_free, companions)) return failed;
        return "Moved " + old->string() + ", kept while a stranger's entry held " + path.filename().string() +
               ", to " + kept.first_free.filename().string();
    }
    std::optional<fs::path> from;
    // A file under a current kept name goes before one from an earlier version.
    if (kept.file) from = kept.file->path;
    else from = earlier_kept(path, companions, earlier);
    if (!from) return std::nullopt;
    // The companions' names have to be free as well: a database moved back must not overwrite a
    // journal there or end up beside one that is not its own.
    bool free = !entry_exists(path);
    for (std::string_view c : companions) free = free && !entry_exists(path.string() + std::string(c));
    if (!free) {
        // The "kept " prefix keeps this key apart from the plain path that write_private_file
        // passes, so one warning does not silence the other.
        if (!warn_once("kept " + path.string())) return std::nullopt;
        return "Kept " + path.string() + "; " + from->filename().string() +
               ", kept while a stranger's entry held the name, is left as it is";
    }
    if (auto failed = move_with_companions(*from, path, companions)) return failed;
    return "Moved " + from->string() + " back to " + path.filename().string() + ": the name is free again";
}

std::expected<std::string, FileError> read_own_file(const fs::path& path, TakeBack take_back,
                                                    const EarlierKept& earlier) {
    // Done before own_place is asked, because a file moved back changes its answer.
    if (take_back == TakeBack::yes)
        if (auto what = take_back_own_file(path, {}, earlier)) log::warn(kTarget, "{}", *what);
    const fs::path own = own_place(path).path;
    if (own.empty()) return std::unexpected(err("read", path, ELOOP));
    // The entry can change between the lookup and the open: O_NOFOLLOW refuses a link put there
    // since, and O_NONBLOCK keeps the open from waiting on a FIFO.
    return read_whole(own, O_NOFOLLOW | O_NONBLOCK);
}

fs::path own_place_logged(const fs::path& path, std::string_view target,
                          std::initializer_list<std::string_view> companions) {
    // Called as a store opens: its own file comes back first where the name is free again.
    if (auto what = take_back_own_file(path, companions, any_earlier_kept)) log::warn(target, "{}", *what);
    // When no name is left the log says "nothing" and the returned path is empty, which the caller
    // has to test for.
    OwnPlace place = own_place(path, companions);
    if (place.refused)
        log::warn(target, "Left {} alone ({}); keeping {} as {} instead", path.string(), *place.refused,
                  path.filename().string(), place.path.empty() ? std::string("nothing") : place.path.filename().string());
    return place.path;
}

int open_own_file(const fs::path& path, int flags, unsigned mode, int* fd) {
    // Not blocking on a FIFO planted under the name; cut only once checked.
    const int f = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (f < 0) return errno;
    struct stat st {};
    // Checks the opened file and not the name, so swapping the entry afterwards changes nothing.
    // Another kind of file gives EINVAL and one with several names EMLINK; a link as the last part
    // has already failed in open.
    int e = ::fstat(f, &st) != 0 ? errno : !S_ISREG(st.st_mode) ? EINVAL : st.st_nlink > 1 ? EMLINK : 0;
    // The flag was needed only for the open, so it is taken off again unless the caller asked for
    // it.
    if (!e && !(flags & O_NONBLOCK) && ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK) != 0) e = errno;
    // Only now is the content cut, so a file refused above keeps what it had.
    if (!e && (flags & O_TRUNC) && ::ftruncate(f, 0) != 0) e = errno;
    if (e) {
        ::close(f);
        return e;
    }
    *fd = f;
    return 0;
}

// A used-up quota and the limit on file size count too, not just a full disk.
bool is_out_of_space(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

std::expected<std::string, FileError> read_file(const fs::path& path) { return read_whole(path, 0); }

// O_NOFOLLOW concerns the last part of the path only; links among the folders above it are still
// followed.
std::expected<std::string, FileError> read_file_no_link(const fs::path& path) { return read_whole(path, O_NOFOLLOW); }

namespace {
// `flags` only adds to a read-only open. An error part way discards what was read, so a caller
// gets the content up to the end of the file or an error.
std::expected<std::string, FileError> read_whole(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return std::unexpected(err("read", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved before the close, which may overwrite errno.
            int e = errno;
            ::close(fd);
            return std::unexpected(err("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

}  // namespace platform
