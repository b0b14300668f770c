#pragma once
// The shell's JSON key-value store: one JSON object in one file, kept in
// memory and saved a short while after each change.
//
// - One store object per file for the whole process (StoreRegistry): the
//   first open loads the file, later opens return the same object.
// - A missing file gives an empty store. A file that cannot be read or does
//   not hold a JSON object also gives an empty store, but is first renamed
//   aside to "<name>.korrupt-<UTC time>" and logged, so nothing written later
//   replaces it. If it cannot be moved aside, the store keeps working in
//   memory and refuses to save over it. With a salvager (StoreOptions) it
//   starts from what the damaged file still holds instead of empty.
// - A key given twice in the file keeps its later value.
// - get and set each hold the store's lock for their duration only.
// - Saves go through write_private_file (temporary file, 0600, fsync,
//   rename). A save is due `save_delay` after the last change, and at most
//   `max_save_delay` after the first unsaved one; a failed save is logged and
//   retried after `retry_delay`. Time is read from the injectable clock.
//   Opening removes the temporaries of saves that were killed before their
//   rename (remove_stale_temporaries).
// - Strings that are not valid UTF-8 are saved with U+FFFD in their place.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/private_file.h"

namespace platform::shell {

struct StoreOptions {
    // Folder for relative store paths (the application's data folder).
    std::filesystem::path data_dir;
    std::shared_ptr<Clock> clock;       // default_clock() when null
    std::shared_ptr<FileLayer> files;   // posix_file_layer() when null
    std::chrono::milliseconds save_delay{200};
    std::chrono::milliseconds max_save_delay{2000};
    std::chrono::milliseconds retry_delay{5000};
    // What a file that does not read still holds (an object, and how many of
    // its records), when set: the store starts from it, not empty, once the
    // damaged file is moved aside, and saves it soon after.
    std::function<std::optional<std::pair<nlohmann::json, std::size_t>>(std::string_view text)> salvage;
    // The window's name of the store (damaged::Report::store); the damaged
    // file moved aside is reported under it. Empty: logged only.
    std::string damaged_name;
};

struct StoreError {
    std::string message;
};

class JsonStore {
public:
    // Loads the file (see above) and starts the saver thread. Fails only when
    // the path cannot be resolved or its folder cannot be made.
    static std::expected<std::shared_ptr<JsonStore>, StoreError> open(const std::filesystem::path& path,
                                                                      const StoreOptions& options = {});
    ~JsonStore();  // saves what is unsaved, then stops the saver thread
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A copy of the value under key.
    std::optional<nlohmann::json> get(std::string_view key) const;
    void set(const std::string& key, nlohmann::json value);
    // True when the key was there.
    bool remove(std::string_view key);
    // A copy of the whole object.
    nlohmann::json snapshot() const;

    // Saves now when something is unsaved.
    std::expected<void, FileError> save();

    // Count of changes made and of changes on disk; equal when nothing is
    // waiting. For tests: wait_saved waits (real time) until `generation`
    // changes are on disk.
    std::uint64_t generation() const;
    std::uint64_t saved_generation() const;
    bool wait_saved(std::uint64_t generation, std::chrono::milliseconds real_timeout) const;

    // The path the damaged file was moved to when it was opened, if any.
    std::optional<std::filesystem::path> moved_aside() const;

private:
    JsonStore(std::filesystem::path path, const StoreOptions& options);
    void load();
    void mark_changed_locked();
    void saver_loop();
    std::expected<void, FileError> save_now();

    const std::filesystem::path path_;
    StoreOptions opt_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::unique_ptr<nlohmann::json> data_;  // an object
    std::uint64_t gen_ = 0;
    std::uint64_t saved_gen_ = 0;
    Clock::steady_time first_unsaved_{};
    Clock::steady_time due_{};
    bool stop_ = false;
    bool save_blocked_ = false;
    std::optional<std::filesystem::path> moved_aside_;
    std::mutex save_mu_;  // one save at a time
    std::thread saver_;
};

// One store per resolved path. StoreRegistry::process() is the process-wide
// registry; a test makes its own to play a second run of the program.
class StoreRegistry {
public:
    explicit StoreRegistry(StoreOptions options = {}) : options_(std::move(options)) {}
    static StoreRegistry& process();
    // Options apply to stores opened after the call.
    void set_options(StoreOptions options);
    std::expected<std::shared_ptr<JsonStore>, StoreError> open(const std::filesystem::path& path);
    // Where open(path) places the file; empty when it cannot be resolved.
    std::filesystem::path resolve(const std::filesystem::path& path);

private:
    std::mutex mu_;
    StoreOptions options_;
    std::map<std::filesystem::path, std::shared_ptr<JsonStore>> stores_;
};

// A free name beside `file` for keeping a damaged copy:
// "<file>.korrupt-<YYYYMMDDTHHMMSSZ>", with "-2", "-3"... when taken.
std::filesystem::path aside_path(const std::filesystem::path& file, Clock::system_time now);

// Where a relative path lands: in data_dir. Empty on failure.
std::filesystem::path resolve_store_path(const std::filesystem::path& path,
                                         const std::filesystem::path& data_dir);

}  // namespace platform::shell
