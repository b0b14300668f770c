/*
 * Keeps a JSON object in memory and writes it to a private file some time after it changes. Each
 * change raises a generation number and sets a deadline; a saver thread waits for that deadline,
 * writes the text and records which generation reached the disk. On loading, a file that cannot be
 * used is moved aside before anything may replace it. The registry hands out one shared store per
 * resolved path. save_mu_ is taken before mu_, and mu_ is not held while the file is written.
 */
#include "platform/shell/json_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/base/bounded_json.h"
#include "platform/base/damaged_file.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"

namespace platform::shell {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "platform::shell::store";

// While a save is pending the saver thread looks at the clock this often, so
// that simulated time is followed as well as real time.
constexpr auto kPollSlice = std::chrono::milliseconds(5);

// Uses UTC and no separators that trouble file names: time 0 becomes "19700101T000000Z".
std::string utc_stamp(Clock::system_time t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}
}  // namespace

// Picks a free name without creating it. If the stamped name is taken, "-2", "-3" and so on are
// tried. Checking with symlink_status makes a dangling link count as taken too.
fs::path aside_path(const fs::path& file, Clock::system_time now) {
    std::error_code ec;
    const std::string base = file.string() + ".korrupt-" + utc_stamp(now);
    fs::path p = base;
    for (int n = 2; fs::exists(fs::symlink_status(p, ec)); ++n) p = base + "-" + std::to_string(n);
    return p;
}

// Purely lexical, the disk is not consulted: "a/../s.json" under "/d" gives "/d/s.json". An empty
// result means the path cannot be resolved, either because it is empty or because it is relative
// and there is no absolute data directory.
fs::path resolve_store_path(const fs::path& path, const fs::path& data_dir) {
    if (path.empty()) return {};
    if (path.is_absolute()) return path.lexically_normal();
    if (data_dir.empty() || !data_dir.is_absolute()) return {};
    return (data_dir / path).lexically_normal();
}

namespace {
// Where a store named `named` is kept. A stranger's link under the name is
// left alone and never read: the store is kept in a file of its own beside
// it. A folder there is the store's own to move aside when it loads.
fs::path store_place(const fs::path& named, bool warn) {
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder.
    if (fs::is_directory(fs::symlink_status(named, ec))) return named;
    return warn ? own_place_logged(named, kTarget) : own_place(named).path;
}
}  // namespace

// The data starts as an empty object, so lookups and inserts work even when nothing is loaded.
JsonStore::JsonStore(fs::path path, const StoreOptions& options)
    : path_(std::move(path)), opt_(options), data_(std::make_unique<json>(json::object())) {
    if (!opt_.clock) opt_.clock = default_clock();
    if (!opt_.files) opt_.files = posix_file_layer();
}

std::expected<std::shared_ptr<JsonStore>, StoreError> JsonStore::open(const fs::path& path,
                                                                      const StoreOptions& options) {
    fs::path named = resolve_store_path(path, options.data_dir);
    if (named.empty()) return std::unexpected(StoreError{"cannot resolve store path '" + path.string() + "'"});
    if (auto made = create_private_dir(named.parent_path()); !made) {
        return std::unexpected(StoreError{made.error().message});
    }
    fs::path resolved = store_place(named, true);
    if (resolved.empty()) return std::unexpected(StoreError{"no name of its own for " + named.string()});
    std::shared_ptr<JsonStore> store(new JsonStore(resolved, options));
    // Loading comes before the saver thread starts and before anyone else has the store, which is
    // why load() can change the data without taking mu_.
    store->load();
    // The thread holds a raw pointer, since a shared one would keep the store alive forever. The
    // destructor joins the thread, so the pointer stays valid while the loop runs.
    store->saver_ = spawn_named("json-store-save", [raw = store.get()] { raw->saver_loop(); },
                                "JSON store saver panicked");
    return store;
}

JsonStore::~JsonStore() {
    // The last save comes before the stop flag because the saver loop leaves without saving once
    // stop_ is set.
    if (auto r = save(); !r) log::warn(kTarget, "Could not save store {}: {}", path_.string(), r.error().message);
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (saver_.joinable()) saver_.join();
}

void JsonStore::load() {
    remove_stale_temporaries(path_, opt_.files.get());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path_, ec))) return;  // a fresh store
    std::string reason;
    auto text = read_file(path_);
    if (!text) {
        reason = text.error().message;
    } else {
        try {
            auto bounded = parse_bounded_json(*text);
            // Excessive depth is reported here and not passed on to json::parse, which would read
            // the text without this limit.
            if (!bounded && bounded.error() == JsonFault::TooDeep)
                throw std::runtime_error("recursion limit exceeded (more than " + std::to_string(kJsonDepthLimit) +
                                         " levels)");
            // A malformed text is read once more for the library's account of where.
            json parsed = bounded ? std::move(*bounded) : json::parse(*text);
            if (parsed.is_object()) {
                *data_ = std::move(parsed);
                return;
            }
            reason = std::string("the file holds a JSON ") + parsed.type_name() + ", not an object";
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    // Keep the damaged file: move it aside before anything can replace it.
    fs::path aside = aside_path(path_, opt_.clock->system_now());
    // rename gives 0 on success and an error number otherwise. On failure save_blocked_ makes
    // save_now() refuse to write, so the damaged file stays as it is while the store works in
    // memory.
    if (int e = opt_.files->rename(path_, aside)) {
        save_blocked_ = true;
        log::error(kTarget, "Store file {} could not be read ({}) nor moved aside ({}); it will not be overwritten",
                   path_.string(), reason, std::strerror(e));
        return;
    }
    // Syncs the folder so that the rename itself survives a crash.
    opt_.files->fsync_dir(path_.parent_path());
    moved_aside_ = aside;
    log::warn(kTarget, "Store file {} could not be read ({}); moved it aside to {}", path_.string(), reason,
              aside.string());
    std::size_t kept = 0;
    // Salvage needs the file's text, so it is skipped when reading failed and the reason is not
    // bad content.
    if (text && opt_.salvage) {
        if (auto salvaged = opt_.salvage(*text); salvaged && salvaged->first.is_object()) {
            *data_ = std::move(salvaged->first);
            kept = salvaged->second;
            // The file's place is now empty, so the salvaged data counts as an unsaved change and
            // the saver will write it back.
            mark_changed_locked();
        }
    }
    if (!opt_.damaged_name.empty()) damaged::report({opt_.damaged_name, path_, aside, kept});
}

std::optional<json> JsonStore::get(std::string_view key) const {
    std::lock_guard lk(mu_);
    auto it = data_->find(key);
    if (it == data_->end()) return std::nullopt;
    // Returns a copy made under the lock. A key stored with JSON null gives a null value, while a
    // missing key gives nullopt.
    return *it;
}

// The caller holds mu_, except in load(). Each change postpones the save, but never beyond
// max_save_delay after the first unsaved one. With delays of 100 ms and 1000 ms, a change at 0 is
// due at 100; if changes keep coming, one at 950 gives min(1050, 1000) = 1000.
void JsonStore::mark_changed_locked() {
    auto now = opt_.clock->now();
    if (gen_ == saved_gen_) first_unsaved_ = now;
    ++gen_;
    due_ = std::min(now + opt_.save_delay, first_unsaved_ + opt_.max_save_delay);
    cv_.notify_all();
}

// Storing an equal value still counts as a change and leads to a save, whereas remove() of a
// missing key does not.
void JsonStore::set(const std::string& key, json value) {
    std::lock_guard lk(mu_);
    (*data_)[key] = std::move(value);
    mark_changed_locked();
}

bool JsonStore::remove(std::string_view key) {
    std::lock_guard lk(mu_);
    auto it = data_->find(key);
    if (it == data_->end()) return false;
    data_->erase(it);
    mark_changed_locked();
    return true;
}

json JsonStore::snapshot() const {
    std::lock_guard lk(mu_);
    return *data_;
}

std::uint64_t JsonStore::generation() const {
    std::lock_guard lk(mu_);
    return gen_;
}

std::uint64_t JsonStore::saved_generation() const {
    std::lock_guard lk(mu_);
    return saved_gen_;
}

// The timeout runs in real time, even when the store follows a simulated clock. It returns false
// if the generation was not saved by then.
bool JsonStore::wait_saved(std::uint64_t generation, std::chrono::milliseconds real_timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, real_timeout, [&] { return saved_gen_ >= generation; });
}

std::optional<fs::path> JsonStore::moved_aside() const {
    std::lock_guard lk(mu_);
    return moved_aside_;
}

std::expected<void, FileError> JsonStore::save() { return save_now(); }

std::expected<void, FileError> JsonStore::save_now() {
    // Held for the whole save, so the saver thread, save() and the destructor write one after
    // another and an older text cannot land on a newer one.
    std::lock_guard save_lk(save_mu_);
    std::string text;
    std::uint64_t gen;
    {
        std::lock_guard lk(mu_);
        if (gen_ == saved_gen_) return {};
        if (save_blocked_) {
            // Pushing the deadline back keeps the saver loop from retrying without pause.
            due_ = opt_.clock->now() + opt_.retry_delay;
            return std::unexpected(FileError{"the unreadable file " + path_.string() +
                                                 " could not be moved aside; not overwriting it",
                                             EEXIST});
        }
        // Text that is not UTF-8 (a device name, say) would make dump throw.
        text = data_->dump(2, ' ', false, json::error_handler_t::replace);
        // Taken under the same lock as the text. If generation 7 is being written and a set()
        // makes it 8, saved_gen_ becomes 7 and the store still counts as unsaved.
        gen = gen_;
    }
    auto written = write_private_file(path_, text, opt_.files.get());
    std::lock_guard lk(mu_);
    if (written) {
        saved_gen_ = std::max(saved_gen_, gen);
        cv_.notify_all();
    } else {
        due_ = opt_.clock->now() + opt_.retry_delay;
    }
    return written;
}

void JsonStore::saver_loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
        if (gen_ == saved_gen_) {
            // With nothing unsaved the thread sleeps until a change or a stop wakes it, with no
            // polling.
            cv_.wait(lk, [&] { return stop_ || gen_ != saved_gen_; });
            continue;
        }
        auto now = opt_.clock->now();
        if (now < due_) {
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(due_ - now);
            cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(left, kPollSlice));
            continue;
        }
        // save_now() locks mu_ itself, so it has to be released first.
        lk.unlock();
        if (auto r = save_now(); !r) {
            log::warn(kTarget, "Could not save store {}: {}", path_.string(), r.error().message);
        }
        lk.lock();
    }
}

StoreRegistry& StoreRegistry::process() {
    // The stores save when the process ends and log a failure: the logger is
    // made first, so that it is destroyed after them.
    static const bool logger_first = (log::ensure_started(), true);
    (void)logger_first;
    static StoreRegistry registry;
    return registry;
}

// Affects only stores opened later; those already open keep the options they were given.
void StoreRegistry::set_options(StoreOptions options) {
    std::lock_guard lk(mu_);
    options_ = std::move(options);
}

// Tells where a store would be kept without opening it or logging. If no separate place can be
// found, the named path is returned.
fs::path StoreRegistry::resolve(const fs::path& path) {
    std::lock_guard lk(mu_);
    const fs::path named = resolve_store_path(path, options_.data_dir);
    if (named.empty()) return named;
    fs::path own = store_place(named, false);
    return own.empty() ? named : own;
}

std::expected<std::shared_ptr<JsonStore>, StoreError> StoreRegistry::open(const fs::path& path) {
    // Held while the store is opened, so two callers asking for the same path cannot create two
    // stores that write one file.
    std::lock_guard lk(mu_);
    fs::path key = resolve_store_path(path, options_.data_dir);
    if (key.empty()) return std::unexpected(StoreError{"cannot resolve store path '" + path.string() + "'"});
    if (auto it = stores_.find(key); it != stores_.end()) return it->second;
    auto store = JsonStore::open(key, options_);
    // Only a successful open is remembered, so a failed one is tried again on the next call. The
    // registry's reference keeps the store alive after callers drop theirs.
    if (store) stores_.emplace(key, *store);
    return store;
}

}  // namespace platform::shell
