/*
 * Loads, repairs and saves the settings record, keeping the JSON store, the credential store and
 * the backup in step. Loads and read-modify-write calls take the settings lock, open the store and
 * go through one load path, which restores or salvages, fills in the API keys, migrates and writes
 * back if needed. Each save goes through one function that strips the key texts from the JSON and
 * passes them to the credential store. The key memory in the run state lets saves tell an
 * unchanged key from a new, removed or unreadable one. Keys must be filled in before a loaded
 * record is saved, since an empty key text can mean removal.
 */
#include "settings/store.h"

#include <thread>

#include "json/salvage.h"
#include "logging/logging.h"
#include "platform/base/log.h"
#include "platform/base/own_file.h"
#include "platform/base/thread.h"
#include "settings/defaults.h"
#include "settings/migrations.h"

namespace settings {
namespace fs = std::filesystem;
namespace sj = strict_json;
using sj::Value;
using platform::shell::JsonStore;

namespace {
constexpr std::string_view kTarget = "orvik_app_lib::settings";

// Covers every load (read, repair, write-back) and every write.
std::mutex& settings_lock() {
    // One mutex for the whole process, whatever host is passed. It is not recursive, and the key
    // mutex is taken inside it, so code holding the key mutex must not ask for this one.
    static std::mutex mu;
    return mu;
}

fs::path store_path(const SettingsHost& host) {
    return host.portable_data_dir.empty() ? fs::path(kStoreFileName) : host.portable_data_dir / kStoreFileName;
}

std::expected<std::shared_ptr<JsonStore>, SettingsError> open_store(SettingsHost& host) {
    auto store = host.stores->open(store_path(host));
    if (!store) {
        platform::log::error(kTarget, "Failed to initialize store: {}", store.error().message);
        return std::unexpected(SettingsError{"Failed to initialize store"});
    }
    return *store;
}

// Empties the texts but keeps the provider ids: {"a": "x"} becomes {"a": ""}. The ids must stay,
// because a later load fills keys by id and a later save finds removed providers by comparing ids.
void blank_api_keys(Value& obj) {
    if (!obj.is_object()) return;
    auto keys = obj.find("post_process_api_keys");
    if (keys == obj.end() || !keys->is_object()) return;
    for (auto& [id, text] : keys->items()) {
        if (text.is_string()) text = "";
    }
}

// Fills the empty API keys of a record just read from the credential store
// (or the run's memory of it). A non-empty key is one that an older file
// held in clear text; it moves to the credential store at the next save.
void fill_api_keys(SettingsHost& host, AppSettings& s) {
    auto& run = *host.run;
    std::lock_guard lk(run.keys_mu);
    for (auto& [id, text] : s.post_process_api_keys) {
        if (!text.empty()) continue;
        auto known = run.keys.find(id);
        // Memory comes before the credential store, so a key whose write was refused still works
        // for the rest of the run.
        if (known != run.keys.end() && known->second.readable) {
            text = known->second.text;
            continue;
        }
        if (!host.credentials) continue;
        auto read = host.credentials->read(kApiKeyService, id);
        if (!read) {
            // An entry that was refused is asked for again on each load, but the warning appears
            // only the first time.
            if (known == run.keys.end()) {
                platform::log::warn(kTarget, "Could not read the API key of provider '{}': {}", id,
                                    read.error().message);
            }
            // Marking the entry unreadable protects it: the record now shows an empty key, and
            // without the mark the next save would take that for a removal.
            run.keys[id] = SettingsRun::Key{"", false, true};
            continue;
        }
        // A read that succeeds without finding a key is remembered as an empty, readable one, so
        // later loads need not ask again.
        text = read->value_or("");
        run.keys[id] = SettingsRun::Key{text, true, true};
    }
}

// The stored form of a record: its JSON object with every API key emptied,
// the key texts handed to the credential store, and the entries of removed
// providers or keys removed from it.
Value stored_form(SettingsHost& host, const AppSettings& s, const std::optional<Value>& previous,
                  WriteReport* report) {
    Value obj = to_value(s);
    blank_api_keys(obj);
    auto& run = *host.run;
    auto& creds = host.credentials;
    std::lock_guard lk(run.keys_mu);

    // Remembers the key as gone even when the credential store refuses, so the removed key does
    // not come back during this run.
    auto erase = [&](const std::string& id) {
        if (creds) {
            if (auto r = creds->erase(kApiKeyService, id); !r) {
                platform::log::warn(kTarget, "Could not remove the API key of provider '{}': {}", id,
                                    r.error().message);
                run.keys[id] = SettingsRun::Key{"", true, false};  // removed; tried again at the next save
                return;
            }
        }
        run.keys[id] = SettingsRun::Key{"", true, true};
    };

    for (const auto& [id, text] : s.post_process_api_keys) {
        auto known = run.keys.find(id);
        if (text.empty()) {
            // An entry that could not be read is kept; a key that was there is removed.
            if (known != run.keys.end() && !known->second.readable) continue;
            // Calls for a removal if nothing is known about the id, a text was there, or an
            // earlier write or removal failed. An entry known to be empty and persisted is
            // skipped, so ordinary saves do not touch the credential store.
            if (known == run.keys.end() || !known->second.text.empty() || !known->second.persisted) erase(id);
            continue;
        }
        // Only a key that is new, changed or not yet persisted is written. After a refused write
        // the persisted mark is false, so the same text is tried again at the next save.
        if (known != run.keys.end() && known->second.readable && known->second.persisted &&
            known->second.text == text) {
            continue;
        }
        auto written = creds ? creds->write(kApiKeyService, id, text)
                             : std::expected<void, platform::credentials::CredentialError>(
                                   std::unexpected(platform::credentials::CredentialError{"no credential store"}));
        run.keys[id] = SettingsRun::Key{text, true, written.has_value()};
        if (!written) {
            platform::log::warn(kTarget,
                                "Could not save the API key of provider '{}' in the credential store: {}; "
                                "it is kept for this session only",
                                id, written.error().message);
            if (report) report->keys_not_saved.push_back(id);
        }
    }
    // Providers gone from the record take their entries with them.
    if (previous && previous->is_object()) {
        // With ids a and b in the previous object and only a in the record, b is erased from the
        // credential store here.
        auto old = previous->find("post_process_api_keys");
        if (old != previous->end() && old->is_object()) {
            for (const auto& [id, _] : old->items()) {
                if (!s.post_process_api_keys.contains(id)) erase(id);
            }
        }
    }
    return obj;
}

void store_record(SettingsHost& host, JsonStore& store, const AppSettings& s, WriteReport* report = nullptr) {
    // The old value has to be fetched before it is replaced, as it is the only list of providers
    // that may have been dropped.
    auto previous = store.get(kStoreKey);
    store.set(kStoreKey, stored_form(host, s, previous, report));
}

// Keeps a stored value that did not read beside the store file, before the
// salvaged record is written over it. False when no copy could be kept.
bool keep_damaged_copy(SettingsHost& host, const Value& raw) {
    fs::path file = host.stores->resolve(store_path(host));
    if (file.empty()) return false;
    auto clock = host.clock ? host.clock : platform::default_clock();
    fs::path aside = platform::shell::aside_path(file, clock->system_now());
    // The keys are emptied in a copy, because the caller goes on to salvage from the original,
    // which may still hold clear-text keys. The copy is wrapped under the store key, giving it the
    // shape of the store file.
    Value copy = raw;
    blank_api_keys(copy);
    auto written = platform::write_private_file(aside, sj::dump(Value{{kStoreKey, std::move(copy)}}),
                                                host.backup_files.get());
    if (!written) {
        platform::log::error(kTarget, "Could not keep a copy of the settings that did not read ({}); "
                                      "not writing the repaired settings back",
                             written.error().message);
        return false;
    }
    platform::log::warn(kTarget, "Kept the stored settings that did not read as {}", aside.string());
    return true;
}

// Any failure, from an unresolved path to text that is not a JSON object, counts as having no
// backup, and the load then starts from defaults. The file holds the bare record without the store
// key around it, as written by write_settings_backup.
std::optional<Value> read_backup(SettingsHost& host) {
    auto path = settings_backup_path(host);
    if (!path) return std::nullopt;
    auto text = platform::read_own_file(*path);
    if (!text) return std::nullopt;
    auto parsed = sj::parse(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// The caller must hold the settings lock. The record returned is repaired and migrated even when
// nothing may be written back.
AppSettings load_locked(SettingsHost& host, JsonStore& store) {
    std::optional<Value> stored = store.get(kStoreKey);
    bool restored = false;
    if (!stored) {
        stored = read_backup(host);
        restored = stored.has_value();
    }
    if (!stored) {
        AppSettings fresh = get_default_settings();
        // The credential store can still hold keys although the settings are gone. Reading them
        // first also keeps the save below from taking the empty defaults for removals.
        fill_api_keys(host, fresh);
        store_record(host, store, fresh);
        // This second save compares against the record just stored, so credentials of providers
        // that the step dropped are erased too.
        if (ensure_post_process_defaults(fresh)) store_record(host, store, fresh);
        return fresh;
    }
    const Value& raw = *stored;

    AppSettings s;
    // A restored backup has to reach the store even if no migration alters it.
    bool changed = restored;
    bool may_write = true;
    if (auto clean = read_app_settings(raw)) {
        s = std::move(*clean);
        if (restored) {
            platform::log::warn(kTarget, "Settings store was empty; restored the backup copy");
        } else if (!host.run->backup_written.exchange(true)) {
            write_settings_backup(host, raw);
        }
    } else {
        changed = true;
        platform::log::warn(kTarget, "Failed to parse stored settings ({} error); salvaging valid fields",
                            sj::category_name(clean.error().category));
        if (restored) platform::log::warn(kTarget, "Settings store was empty; salvaged the backup copy");
        // When the copy fails, the damaged value stays in the store as the only one left, and the
        // next load repairs it afresh.
        may_write = keep_damaged_copy(host, raw);
        if (raw.is_object()) {
            // Salvage starts from a complete default record, so each field that is rejected
            // already has a value to fall back on.
            Value merged = to_value(get_default_settings());
            salvage_settings_fields(merged, {}, raw);
            if (auto again = read_app_settings(merged)) {
                s = std::move(*again);
            } else {
                platform::log::warn(kTarget,
                                    "Failed to reassemble salvaged settings ({} error); falling back to defaults",
                                    sj::category_name(again.error().category));
                s = get_default_settings();
            }
        } else {
            platform::log::warn(kTarget, "Stored settings are not a JSON object; falling back to defaults");
            s = get_default_settings();
        }
    }
    fill_api_keys(host, s);
    // The raw value is passed along because s cannot show which keys were missing from the store.
    changed |= apply_settings_migrations(s, raw);
    if (changed && may_write) store_record(host, store, s);
    // The call stands first in the condition so that the record is corrected even when writing is
    // barred.
    if (ensure_post_process_defaults(s) && may_write) store_record(host, store, s);
    return s;
}

}  // namespace

ProgramSettings open_program_settings(const fs::path& app_data_dir, const fs::path& portable_data_dir) {
    auto& registry = platform::shell::StoreRegistry::process();
    platform::shell::StoreOptions options;
    options.data_dir = app_data_dir;
    options.save_delay = kStoreSaveDelay;
    // A store file that does not read keeps the settings that still read
    // whole (a cut name or path is no setting); the fields' own salvage then
    // takes those of the right form.
    options.salvage = [](std::string_view text) -> std::optional<std::pair<Value, std::size_t>> {
        auto s = strict_json::salvage_object(text, false);
        if (!s.object) return std::nullopt;
        auto it = s.object->find(kStoreKey);
        // Counts the members of the salvaged settings object: 12 fields give 12, and a missing or
        // non-object value gives 0. The count is taken before the object is moved out below.
        const std::size_t n = it != s.object->end() && it->is_object() ? it->size() : 0;
        return std::pair{std::move(*s.object), n};
    };
    options.damaged_name = "innstillinger";
    registry.set_options(options);
    auto credentials = platform::credentials::open_system_credentials();
    ProgramSettings program;
    program.host.portable_data_dir = portable_data_dir;
    program.host.stores = &registry;
    program.host.credentials = std::move(credentials.store);
    program.credentials_notice = std::move(credentials.notice);
    return program;
}

SettingsRun::~SettingsRun() {
    // The writer thread uses a plain pointer to this object, so it must finish before the members
    // go. Destroying a thread that is still joinable would also end the program.
    if (backup_thread.joinable()) backup_thread.join();
}

bool SettingsRun::wait_backups(int count, std::chrono::milliseconds real_timeout) {
    std::unique_lock lk(backup_mu);
    // The count covers the whole run and includes backups that failed. The result is false when
    // the time runs out first.
    return backup_cv.wait_for(lk, real_timeout, [&] { return backups_done >= count; });
}

std::optional<fs::path> settings_backup_path(SettingsHost& host) {
    fs::path p = host.stores->resolve(store_path(host));
    if (p.empty()) return std::nullopt;
    return fs::path(p.string() + ".bak");
}

std::expected<AppSettings, SettingsError> try_get_settings(SettingsHost& host) {
    std::lock_guard lk(settings_lock());
    auto store = open_store(host);
    if (!store) return std::unexpected(store.error());
    return load_locked(host, **store);
}

AppSettings get_settings(SettingsHost& host) {
    auto s = try_get_settings(host);
    if (!s) throw StoreUnavailable();
    return std::move(*s);
}

AppSettings load_app_settings(SettingsHost& host) {
    AppSettings s = get_settings(host);
    // The level is checked first so that the record is turned into JSON only when the line will be
    // logged. Just the key names go into it, not their values.
    if (logging::LOG_LEVEL.load(std::memory_order_relaxed) >= static_cast<std::uint8_t>(logging::Level::debug)) {
        std::string keys;
        Value tree = to_value(s);
        if (tree.is_object()) {
            for (const auto& [key, _] : tree.items()) keys += (keys.empty() ? "" : ", ") + key;
        }
        platform::log::debug(kTarget, "Loaded settings keys: {}", keys);
    }
    return s;
}

// Replaces everything stored, so a caller saving an older copy undoes changes made since it was
// read; update_settings avoids that by reading under the same lock.
std::expected<WriteReport, SettingsError> write_settings(SettingsHost& host, const AppSettings& s) {
    std::lock_guard lk(settings_lock());
    auto store = open_store(host);
    if (!store) return std::unexpected(store.error());
    WriteReport report;
    store_record(host, **store, s, &report);
    return report;
}

std::expected<AppSettings, SettingsError> update_settings(SettingsHost& host,
                                                          const std::function<void(AppSettings&)>& change,
                                                          WriteReport* report) {
    return update_settings_if(
        host,
        [&](AppSettings& s) {
            change(s);
            // Always true, so the record is stored even if the change left it as it was.
            return true;
        },
        report);
}

std::expected<AppSettings, SettingsError> update_settings_if(SettingsHost& host,
                                                             const std::function<bool(AppSettings&)>& change,
                                                             WriteReport* report) {
    std::lock_guard lk(settings_lock());
    auto store = open_store(host);
    if (!store) return std::unexpected(store.error());
    AppSettings s = load_locked(host, **store);
    // The change runs with the settings lock held and must not call back into functions that take
    // it, or the thread would block on itself. Returning false skips only this write; the load
    // above may already have stored its repairs.
    if (change(s)) store_record(host, **store, s, report);
    return s;
}

// Tries each stored key in place and takes it back if the whole record no longer reads, so a
// record that read at the start still reads after every step. If a, c and d must be numbers,
// defaults {a:1, b:{c:2, d:3}} with stored {a:"x", b:{c:5, d:"y"}} give {a:1, b:{c:5, d:3}}: b
// fails as a whole and is then salvaged member by member.
void salvage_settings_fields(Value& defaults, const std::vector<std::string>& path, const Value& stored) {
    if (!stored.is_object()) return;
    // Walks from the root to the nested object at the path, since reading has to test the complete
    // record and not just the part being merged.
    auto target = [&]() -> Value* {
        Value* t = &defaults;
        for (const auto& k : path) {
            if (!t->is_object()) return nullptr;
            auto it = t->find(k);
            if (it == t->end()) return nullptr;
            t = &*it;
        }
        return t->is_object() ? t : nullptr;
    };
    // nlohmann's object keeps its keys in ascending byte order.
    for (const auto& [key, value] : stored.items()) {
        Value* t = target();
        if (!t) return;
        std::optional<Value> before;
        // The old value is copied before the trial; if there was none, a failed trial removes the
        // key again.
        if (auto it = t->find(key); it != t->end()) before = *it;
        (*t)[key] = value;
        if (read_app_settings(defaults)) continue;

        t = target();
        if (before) {
            (*t)[key] = *before;
        } else {
            t->erase(key);
        }
        // Going deeper helps only if both sides are objects; otherwise there is nothing to merge
        // and the field is dropped.
        if (before && before->is_object() && value.is_object()) {
            auto deeper = path;
            deeper.push_back(key);
            salvage_settings_fields(defaults, deeper, value);
        } else {
            // Path {"b"} and key "d" are logged as "b.d".
            std::string dotted;
            for (const auto& k : path) dotted += k + ".";
            platform::log::warn(kTarget, "Dropping invalid settings field {}, keeping its default",
                                platform::log::quoted(dotted + key));
        }
    }
}

void write_settings_backup(SettingsHost& host, const Value& stored) {
    auto path = settings_backup_path(host);
    if (!path) return;
    Value copy = stored;
    blank_api_keys(copy);
    // The text is built on the calling thread, so the writer owns its data and does not depend on
    // the caller's value.
    std::string text = sj::dump(copy);
    SettingsRun* run = host.run.get();
    auto files = host.backup_files;
    auto done = [run] {
        {
            // Counting under the mutex keeps a waiter from missing the wake-up between its check
            // and its sleep.
            std::lock_guard lk(run->backup_mu);
            ++run->backups_done;
        }
        run->backup_cv.notify_all();
    };
    try {
        // Assigning to a thread object that is still joinable ends the program, so an earlier
        // writer is joined first.
        if (run->backup_thread.joinable()) run->backup_thread.join();
        run->backup_thread = platform::spawn_named("store-backup", [path = *path, text = std::move(text), files, done] {
            try {
                auto r = platform::write_private_file(path, text, files.get());
                if (!r) platform::log::warn(kTarget, "Could not write the settings backup: {}", r.error().message);
            } catch (...) {
                platform::log::warn(kTarget, "Could not write the settings backup: unexpected failure");
            }
            done();
        });
    } catch (const std::system_error& e) {
        platform::log::warn(kTarget, "Could not write the settings backup: {}", e.what());
        // The thread never started, so the count is raised here instead and a waiter is not left
        // until its timeout.
        done();
    }
}

}  // namespace settings
