#pragma once
// The settings store: AppSettings kept under the key "settings" of the JSON
// key-value store "settings_store.json", with a backup copy beside it.
//
// get_settings is the one reader: each call reads the stored value anew,
// restores the backup when the store is empty, salvages the valid fields of
// a damaged value, runs the migrations and writes the repaired record back.
// A damaged value is first kept whole beside the store file
// ("settings_store.json.korrupt-<time>"); without that copy nothing is
// written back.
// write_settings stores a whole record. One process-wide lock serialises
// every load (read, repair, write-back) and every write, so no change is lost
// between threads.
//
// API keys never reach the settings file: every stored object holds each
// provider id with an empty string, the texts live in the credential store.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json/strict_fwd.h"
#include "platform/base/clock.h"
#include "platform/base/private_file.h"
#include "platform/credentials/credential_store.h"
#include "platform/shell/json_store.h"
#include "settings/app_settings.h"

namespace settings {

inline constexpr const char* kStoreFileName = "settings_store.json";
inline constexpr const char* kStoreKey = "settings";
// The store file is saved this long after the last change.
inline constexpr std::chrono::milliseconds kStoreSaveDelay{100};
// Credential-store service of the post-processing API keys; the account is
// the provider id.
inline constexpr const char* kApiKeyService = "no.vokra.post-process-api-key";

// State of one run of the program.
struct SettingsRun {
    std::atomic<bool> backup_written{false};

    // API keys as last read from or given to the credential store.
    struct Key {
        std::string text;
        bool readable = true;   // false: the credential store refused the read
        bool persisted = true;  // false: the credential store refused the write or removal
    };
    std::mutex keys_mu;
    std::map<std::string, Key> keys;

    // Backup threads that have finished (for tests).
    std::mutex backup_mu;
    std::condition_variable backup_cv;
    int backups_done = 0;
    bool wait_backups(int count, std::chrono::milliseconds real_timeout);

    // The backup writer of this run; the run waits for it when it ends, so
    // the writer never outlives the folders and the logger it uses.
    std::thread backup_thread;
    SettingsRun() = default;
    SettingsRun(const SettingsRun&) = delete;
    SettingsRun& operator=(const SettingsRun&) = delete;
    ~SettingsRun();
};

// What the settings reach through the application handle.
struct SettingsHost {
    // The portable data folder, when the program runs portable.
    std::filesystem::path portable_data_dir;
    // The store component; it places a bare name in the application's data folder.
    platform::shell::StoreRegistry* stores = &platform::shell::StoreRegistry::process();
    std::shared_ptr<platform::credentials::CredentialStore> credentials;
    // File layer of the backup and of the copies of damaged values (the
    // real one when null).
    std::shared_ptr<platform::FileLayer> backup_files;
    // Names the copies of damaged values (default_clock() when null).
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<SettingsRun> run = std::make_shared<SettingsRun>();
};

// The settings of the running program: the process's store registry places
// the bare store name in `app_data_dir` (portable mode uses
// `portable_data_dir`), and API keys go to the system's credential store.
struct ProgramSettings {
    SettingsHost host;
    // Set when no Secret Service answered: keys last for this run only, and
    // the user is to be told.
    std::optional<platform::credentials::Notice> credentials_notice;
};
ProgramSettings open_program_settings(const std::filesystem::path& app_data_dir,
                                      const std::filesystem::path& portable_data_dir = {});

struct SettingsError {
    std::string message;
};

// The fatal end of a load whose store cannot be opened.
struct StoreUnavailable : std::runtime_error {
    StoreUnavailable() : std::runtime_error("Failed to initialize store") {}
};

// The current settings (a fresh copy). Throws StoreUnavailable when the store
// cannot be opened; every other trouble is repaired and logged.
AppSettings get_settings(SettingsHost& host);
// The same, with the open failure as an error.
std::expected<AppSettings, SettingsError> try_get_settings(SettingsHost& host);
// get_settings; with debug records enabled it first logs the record's
// top-level keys ("Loaded settings keys: a, b, ...").
AppSettings load_app_settings(SettingsHost& host);

struct WriteReport {
    // Providers whose API key the credential store refused; their keys are
    // kept in memory for this run and written again at the next save.
    std::vector<std::string> keys_not_saved;
};

// Stores a whole record under "settings" (the store component saves the
// file shortly after). Fails only when the store cannot be opened.
std::expected<WriteReport, SettingsError> write_settings(SettingsHost& host, const AppSettings& s);

// Reads, changes and writes the settings under the one settings lock, so
// that concurrent read-modify-write cycles lose nothing. `report`, when
// given, receives what the write could not save.
std::expected<AppSettings, SettingsError> update_settings(SettingsHost& host,
                                                          const std::function<void(AppSettings&)>& change,
                                                          WriteReport* report = nullptr);

// The same, where `change` decides: when it returns false nothing is
// written and the record read is returned.
std::expected<AppSettings, SettingsError> update_settings_if(SettingsHost& host,
                                                             const std::function<bool(AppSettings&)>& change,
                                                             WriteReport* report = nullptr);

// The store file's path plus ".bak"; none when the path cannot be resolved.
std::optional<std::filesystem::path> settings_backup_path(SettingsHost& host);

// Merges the stored object into `defaults` one key at a time (at `path`),
// keeping each key only when the whole record still reads; nested objects
// are salvaged member by member. Each dropped field is logged.
void salvage_settings_fields(strict_json::Value& defaults, const std::vector<std::string>& path,
                             const strict_json::Value& stored);

// Writes the stored value (API keys emptied) to the backup path on a thread
// of its own; the caller does not wait.
void write_settings_backup(SettingsHost& host, const strict_json::Value& stored);

}  // namespace settings
