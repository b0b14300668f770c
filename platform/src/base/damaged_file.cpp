/*
 * Keeps a copy of a damaged file beside it, then rewrites or removes the original and tells the
 * program. repair() runs the whole path: lock the file, compare its bytes with what the last
 * repair left, copy aside, write or unlink, remember the result, report. Reports gather in one
 * process-wide State and wait there until a teller is set. A file's lock is taken before
 * State::mu, not while holding it.
 */
#include "platform/base/damaged_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/log.h"

namespace platform::damaged {

namespace {

constexpr std::string_view kTarget = "vokra::damaged";

// What the last repair of a file left there (its text, or none when it
// removed the file) and its report.
struct Repaired {
    std::optional<std::string> left;
    Report report;
};

struct State {
    std::mutex mu;
    std::vector<Report> all;
    // It is also the index in all of the next report to hand over, so the two must be reset
    // together.
    std::size_t told = 0;  // reports handed to the teller
    std::function<void(const Report&)> teller;
    std::map<std::string, std::shared_ptr<std::mutex>> file_locks;  // one keeping or repair of a file at a time
    std::map<std::string, Repaired> repaired;
};

State& state() {
    static auto* s = new State;  // never destroyed: a store may report while the process exits
    return *s;
}

// Hands every report not yet told; the teller is called without the lock.
void tell_waiting(std::unique_lock<std::mutex>& lk) {
    State& s = state();
    while (s.teller && s.told < s.all.size()) {
        // told moves on before the lock is dropped, so two threads do not hand over the same
        // report. Report and teller are copied because the shared ones may change during the call.
        // A teller may call reports(), must bear calls from several threads, and is not given a
        // report again if it throws.
        const Report r = s.all[s.told++];
        auto teller = s.teller;
        lk.unlock();
        try {
            teller(r);
        } catch (...) {
            log::warn(kTarget, "The damaged {} could not be told in the window", r.store);
        }
        lk.lock();
    }
}

std::shared_ptr<std::mutex> file_mutex(const std::filesystem::path& file) {
    State& s = state();
    std::lock_guard lk(s.mu);
    // The normal form makes ./a/b.json and a/b.json share one mutex.
    auto& m = s.file_locks[file.lexically_normal().string()];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

// One keeping aside or repair of a file at a time: among this process's
// threads, and (a lock on the damaged file) with another process of the
// program that found it damaged too.
class FileLock {
public:
    // The mutex is not recursive, so code that already holds the FileLock must call
    // keep_aside_unlocked(). When the file is missing or is a link, open() fails and only the
    // mutex is held.
    explicit FileLock(const std::filesystem::path& file) : mu_(file_mutex(file)), held_(*mu_) {
        fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    std::shared_ptr<std::mutex> mu_;
    std::lock_guard<std::mutex> held_;
    int fd_ = -1;
};

// The file's bytes now, none when it is not there or not a file that reads.
std::optional<std::string> bytes_of(const std::filesystem::path& file) {
    auto bytes = read_file_no_link(file);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

std::expected<std::filesystem::path, FileError> keep_aside_unlocked(const std::filesystem::path& file,
                                                                    std::int64_t unix_seconds);

}  // namespace

nlohmann::json event_payload(const Report& r) {
    nlohmann::json j = nlohmann::json::object();
    j["store"] = r.store;
    j["file"] = r.file.string();
    j["kept_as"] = r.kept_as.string();
    j["kept"] = r.kept;
    return j;
}

std::filesystem::path aside_name(const std::filesystem::path& file, std::int64_t unix_seconds) {
    const std::string base = file.string() + ".korrupt-" + std::to_string(unix_seconds);
    std::filesystem::path p = base;
    struct stat st {};
    // For a.json at 100 the names tried are a.json.korrupt-100, then a.json.korrupt-100-2, then
    // a.json.korrupt-100-3. lstat() makes even a dangling link count as taken.
    for (int n = 2; ::lstat(p.c_str(), &st) == 0; ++n) p = base + "-" + std::to_string(n);
    return p;
}

std::expected<std::filesystem::path, FileError> keep_aside(const std::filesystem::path& file,
                                                           std::int64_t unix_seconds) {
    const FileLock lock(file);
    return keep_aside_unlocked(file, unix_seconds);
}

namespace {

// Needs the file's FileLock held. It copies rather than renames, so the original stays in place
// whatever fails here; an empty file gives an empty copy.
std::expected<std::filesystem::path, FileError> keep_aside_unlocked(const std::filesystem::path& file,
                                                                    std::int64_t unix_seconds) {
    const std::filesystem::path to = aside_name(file, unix_seconds);
    const auto fail = [&](int err) {
        return std::unexpected(
            FileError{"could not keep " + file.string() + " as " + to.string() + ": " + std::strerror(err), err});
    };
    const int in = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return fail(errno);
    // O_EXCL refuses a name that appeared since aside_name() looked, so an earlier copy is not
    // overwritten.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        // Saved before close(), which may change errno.
        const int err = errno;
        ::close(in);
        return fail(err);
    }
    int err = 0;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        // write() may take less than asked: of 65536 bytes read, a write of 40000 leaves 25536 for
        // the next round, starting at done.
        for (ssize_t done = 0; done < n && err == 0;) {
            const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) err = errno;
            else done += w;
        }
        if (err) break;
    }
    // repair() overwrites or removes the original next, so the copy's bytes are flushed to disk
    // first.
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err) {
        ::unlink(to.c_str());
        return fail(err);
    }
    return to;
}

}  // namespace

// A file found damaged at each reading gets one copy: an earlier aside file with the same bytes is
// returned instead. If the directory cannot be listed, the search ends and a new copy is made.
std::expected<std::filesystem::path, FileError> keep_once(const std::filesystem::path& file,
                                                          std::int64_t unix_seconds) {
    const FileLock lock(file);
    std::error_code ec;
    const std::string prefix = file.filename().string() + ".korrupt-";
    const auto same = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
        if (!x || !y) return false;
        return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                          std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
    };
    for (std::filesystem::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix) && it->is_regular_file(ec) && same(it->path(), file))
            return it->path();
    return keep_aside_unlocked(file, unix_seconds);
}

// text is what to write back, none to remove the file; found is what the caller read, none to skip
// that check. Success means the copy was kept: a failed write or unlink is logged and the report
// is still returned.
std::expected<Report, FileError> repair(const std::filesystem::path& file, std::string store, std::size_t kept,
                                        std::optional<std::string_view> text, std::optional<std::string_view> found) {
    const FileLock lock(file);
    const std::string key = file.lexically_normal().string();
    const std::optional<std::string> now_bytes = bytes_of(file);
    {
        State& s = state();
        std::lock_guard slk(s.mu);
        // Must come before the found check: a caller that read the damage before another's repair
        // would fail there, but gets that repair's report here. A file the repair removed and that
        // is still missing matches too, none against none.
        if (auto it = s.repaired.find(key); it != s.repaired.end() && it->second.left == now_bytes)
            return it->second.report;
    }
    // A file that has gone also differs from found, so this returns with nothing touched.
    if (found && now_bytes != *found)
        return std::unexpected(FileError{file.string() + " changed since it was read; not repaired", EAGAIN});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto aside = keep_aside_unlocked(file, now);
    if (!aside) return std::unexpected(aside.error());
    Report r{std::move(store), file, *aside, kept};
    // What the file holds after this repair (the damaged bytes when the
    // write fails: then the next reading repairs it again).
    std::optional<std::string> left;
    if (!text) {
        if (::unlink(file.c_str()) != 0) {
            log::warn(kTarget, "The damaged {} could not be removed once kept ({})", file.string(), std::strerror(errno));
            left = now_bytes;
        }
    } else if (auto w = write_private_file(file, *text); !w) {
        log::warn(kTarget, "What was read of {} could not be written back ({})", file.string(), w.error().message);
        left = now_bytes;
    } else {
        left = std::string(*text);
    }
    if (left != now_bytes) {
        State& s = state();
        std::lock_guard slk(s.mu);
        s.repaired.insert_or_assign(key, Repaired{std::move(left), r});
    }
    // The teller may run inside this call while the file's lock is held, so it must not keep or
    // repair the same file.
    report(r);
    return r;
}

void report(Report r) {
    {
        // The same damage found again (a file read at each use) is told once.
        State& s = state();
        std::lock_guard lk(s.mu);
        if (std::ranges::find(s.all, r) != s.all.end()) return;
    }
    log::warn(kTarget, "The {} in {} was damaged: {} records read and kept, the damaged file kept as {}", r.store,
              r.file.string(), r.kept, r.kept_as.string());
    State& s = state();
    std::unique_lock lk(s.mu);
    s.all.push_back(std::move(r));
    tell_waiting(lk);
}

void set_teller(std::function<void(const Report&)> teller) {
    State& s = state();
    std::unique_lock lk(s.mu);
    // Reports made before a teller was set go out now, on this thread: with three waiting, told
    // goes from 0 to 3. An empty function stops the telling, and reports collect again.
    s.teller = std::move(teller);
    tell_waiting(lk);
}

std::vector<Report> reports() {
    State& s = state();
    std::lock_guard lk(s.mu);
    return s.all;
}

void reset_for_tests() {
    State& s = state();
    std::lock_guard lk(s.mu);
    s.all.clear();
    s.told = 0;
    s.teller = nullptr;
    // Otherwise a path used again by the next test could match an old repair and get its report
    // back.
    s.repaired.clear();
}

}  // namespace platform::damaged
