/*
 * Runs settings loads and writes against a real folder with fault injection and a credential store
 * the tests control. A load reads the stored object, salvages or migrates it if needed, writes
 * repairs back to the store and, once the value is clean, backs it up. Writing settings changes
 * the store in memory; the file follows only with a save, so many tests check run->stored() and
 * the file separately. restart() begins a new run on the same folder, which matters because
 * backups are counted and limited per run. API keys take a path of their own through the
 * credential store, and the last tests put loads and writes on several threads.
 */
#include "settings/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/testing/log_capture.h"
#include "settings_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::FaultyFileLayer;
using platform::testing::LogCapture;
using settings::AppSettings;
using settings_test::SettingsFixture;

namespace {

// A stored object as this build writes it, with the top-level members of
// `changes` put in as they are (null included).
json current_store(const json& changes = json::object()) {
    // Members are assigned whole, not merged: changing "bindings" leaves only the bindings given,
    // and a null stays in the object as a null.
    json v = settings::to_value(settings::get_default_settings());
    for (const auto& [k, value] : changes.items()) v[k] = value;
    return v;
}

// Finds both kinds of copy, damaged files moved aside and kept values. The directory order is
// unspecified, so callers check the count before they use the first entry.
std::vector<fs::path> moved_aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().find(".korrupt-") != std::string::npos) out.push_back(e.path());
    }
    return out;
}

// Reads the file on disk, which changes only with a save. What is in the store but not yet saved
// does not show here.
json file_settings(const fs::path& file) { return json::parse(*platform::read_file(file))["settings"]; }

using Settings = SettingsFixture;

TEST_F(Settings, AFirstStartStoresTheDefaultsAndTheSecondLoadWritesTheBackup) {
    LogCapture logs;
    AppSettings s = settings::get_settings(run->host);
    EXPECT_EQ(s, settings::get_default_settings());
    EXPECT_EQ(run->stored(), settings::to_value(s));
    auto backup = settings::settings_backup_path(run->host);
    ASSERT_TRUE(backup);
    EXPECT_EQ(*backup, dir / "settings_store.json.bak");
    // Backups are not finished when the load returns, so the tests wait for them: up to two
    // seconds for one that must come, a few milliseconds for one that must not. The first load had
    // nothing stored to back up.
    EXPECT_FALSE(run->host.run->wait_backups(1, 5ms));

    EXPECT_EQ(settings::get_settings(run->host), s);
    ASSERT_TRUE(run->host.run->wait_backups(1, 2s));
    // The backup is the bare settings object, without the "settings" member that wraps it in the
    // store file.
    EXPECT_EQ(*platform::read_file(*backup), settings::to_value(s).dump());
    // An ordinary first start must not log a warning or anything worse.
    for (const auto& r : logs.all()) {
        if (r.level >= platform::log::Level::warn) ADD_FAILURE() << r.text;
    }
}

TEST_F(Settings, ACleanStoreIsBackedUpOncePerRun) {
    write_store(current_store({{"selected_model", "m1"}}));
    settings::get_settings(run->host);
    settings::get_settings(run->host);
    ASSERT_TRUE(run->host.run->wait_backups(1, 2s));
    // The second load in the same run finds the same clean store but adds no backup.
    EXPECT_FALSE(run->host.run->wait_backups(2, 5ms));
    auto backup = *settings::settings_backup_path(run->host);
    EXPECT_EQ(json::parse(*platform::read_file(backup))["selected_model"], "m1");

    AppSettings changed = settings::get_settings(run->host);
    changed.selected_model = "m2";
    ASSERT_TRUE(settings::write_settings(run->host, changed));
    // Only a new run writes the backup again, and its count starts afresh, so the wait below is
    // again for 1. Without the restart the backup would still hold "m1".
    restart();
    settings::get_settings(run->host);
    ASSERT_TRUE(run->host.run->wait_backups(1, 2s));
    EXPECT_EQ(json::parse(*platform::read_file(backup))["selected_model"], "m2");
}

TEST_F(Settings, ADamagedFileNextToABackupLoadsTheBackup) {
    // The text breaks off before its closing braces, so the file does not parse and the store
    // comes up without settings.
    settings_test::put_file(file, "{\"settings\": {\"selected_model\": \"x\"");
    settings_test::put_file(dir / "settings_store.json.bak", current_store({{"selected_model", "saved"}}).dump());
    LogCapture logs;
    AppSettings s = settings::get_settings(run->host);
    EXPECT_EQ(s.selected_model, "saved");
    EXPECT_TRUE(logs.has("Settings store was empty; restored the backup copy"));
    // The restored value goes into the store during the load; the file gets it with the save
    // further down.
    EXPECT_EQ(run->stored()["selected_model"], "saved");
    // The damaged file is kept beside the new one, byte for byte.
    auto aside = moved_aside(dir);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(*platform::read_file(aside[0]), "{\"settings\": {\"selected_model\": \"x\"");
    ASSERT_TRUE(run->save());
    EXPECT_EQ(file_settings(file)["selected_model"], "saved");
}

TEST_F(Settings, ABackupThatIsNoObjectGivesFreshDefaultsSilently) {
    settings_test::put_file(file, "not json");
    // An array is valid JSON but no settings object, so the backup is passed over without the
    // messages a salvage would log.
    settings_test::put_file(dir / "settings_store.json.bak", "[]");
    LogCapture logs;
    EXPECT_EQ(settings::get_settings(run->host), settings::get_default_settings());
    EXPECT_FALSE(logs.has("Settings store was empty"));
    EXPECT_FALSE(logs.has("Failed to parse"));
}

TEST_F(Settings, ABackupThatDoesNotReadIsSalvaged) {
    // There is no store file at all here, only a backup with one bad field. The theme is kept and
    // audio_feedback falls back to its default, true.
    settings_test::put_file(dir / "settings_store.json.bak", current_store({{"theme", "dark"}, {"audio_feedback", 3}}).dump());
    LogCapture logs;
    AppSettings s = settings::get_settings(run->host);
    EXPECT_EQ(s.theme, settings::Theme::Dark);
    EXPECT_TRUE(s.audio_feedback);
    EXPECT_TRUE(logs.has("Settings store was empty; salvaged the backup copy"));
}

// A damaged stored value keeps every field that reads; each repair is logged
// and written back, so the next load finds nothing to do.
TEST_F(Settings, DamagedValuesAreSalvagedFieldByField) {
    // `dropped` lists the fields the log must name, as dotted paths. In the nested case only
    // sorvi.pille.alltid goes and hoyre beside it stays. A binding that has just its id is dropped
    // whole, while "cancel" with only a current_binding keeps its "f9". For the null boolean no
    // field name is expected.
    struct Case {
        const char* name;
        json stored;
        std::vector<std::string> dropped;
        std::function<void(const AppSettings&)> check;
    } cases[] = {
        {"null boolean", current_store({{"audio_feedback", nullptr}, {"selected_model", "m"}}), {}, [](const AppSettings& s) {
             EXPECT_TRUE(s.audio_feedback);
             EXPECT_EQ(s.selected_model, "m");
         }},
        {"wrong types",
         current_store({{"audio_feedback", "yes"}, {"history_limit", -3}, {"theme", "chime"}, {"app_language", "sv"},
                        {"custom_words", {"Vokra", "Oslo"}}}),
         {"audio_feedback", "history_limit", "theme"},
         [](const AppSettings& s) {
             EXPECT_EQ(s.history_limit, 5u);
             EXPECT_EQ(s.theme, settings::Theme::System);
             EXPECT_EQ(s.app_language, "sv");
             EXPECT_EQ(s.custom_words, (std::vector<std::string>{"Vokra", "Oslo"}));
         }},
        {"nested member",
         current_store({{"sorvi", {{"pille", {{"alltid", "ja"}, {"hoyre", true}}}, {"mote", {{"behold_lyd", true}}}}}}),
         {"sorvi.pille.alltid"},
         [](const AppSettings& s) {
             EXPECT_TRUE(s.sorvi.pille.hoyre);
             EXPECT_TRUE(s.sorvi.pille.valgt == false);
             EXPECT_TRUE(s.sorvi.mote.behold_lyd);
         }},
        {"broken binding",
         current_store({{"bindings", {{"mine", {{"id", "mine"}}}, {"cancel", {{"current_binding", "f9"}}}}}}),
         {"bindings.mine"},
         [](const AppSettings& s) {
             EXPECT_FALSE(s.bindings.contains("mine"));
             EXPECT_EQ(s.bindings.at("cancel").current_binding, "f9");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first restart separates the cases; the second makes the load start in a new run from
        // the stored value.
        restart();
        write_store(c.stored);
        restart();
        LogCapture logs;
        AppSettings s = settings::get_settings(run->host);
        c.check(s);
        EXPECT_TRUE(logs.has("Failed to parse stored settings (Data error); salvaging valid fields"));
        for (const auto& field : c.dropped) {
            EXPECT_TRUE(logs.has("Dropping invalid settings field '" + field + "', keeping its default")) << field;
        }
        // The repaired record has been written back in a form that reads without salvage. The log
        // is then cleared, so that the second load can be shown to repair nothing.
        EXPECT_TRUE(settings::read_app_settings(run->stored()));
        logs.clear();
        EXPECT_EQ(settings::get_settings(run->host), s);
        EXPECT_FALSE(logs.has("settings"));
    }
}

TEST_F(Settings, StoredValuesThatAreNoObjectFallBackToDefaults) {
    LogCapture logs;
    // The stored value is a plain string here, so there are no fields to salvage and each one
    // takes its default.
    write_store("settings");
    restart();
    AppSettings s = settings::get_settings(run->host);
    EXPECT_EQ(s.bindings, settings::default_bindings());
    EXPECT_EQ(s.whats_new_last_seen_version, "");  // the migrations see no stored keys
    EXPECT_TRUE(logs.has("Failed to parse stored settings (Data error); salvaging valid fields"));
    EXPECT_TRUE(logs.has("Stored settings are not a JSON object; falling back to defaults"));
    EXPECT_TRUE(run->stored().is_object());
}

// Damaged store files: nothing the user had is lost. A file that does not
// parse is moved aside whole; a value that does not read is kept beside the
// store before its salvaged record is written back.
TEST_F(Settings, DamagedStoreFilesLoseNothing) {
    const json user = current_store({{"selected_model", "nb-large"}, {"custom_words", {"Tromsø"}}});
    const std::string user_text = user.dump();
    // Tells which copy must be left beside the store: none, the damaged file byte for byte, or the
    // stored value that did not read.
    enum Kept { nothing, whole_file, stored_value };
    // Unknown keys and the array form still read, so nothing is set aside for them. The binary
    // case gives its length of 5 because the text begins with a zero byte; without the length it
    // would be an empty string and repeat the case before it.
    struct Case {
        const char* name;
        std::string bytes;
        Kept kept;
        std::string selected_model;
    } cases[] = {
        {"truncated", "{\"settings\":" + user_text.substr(0, user_text.size() / 2), whole_file, ""},
        {"empty", "", whole_file, ""},
        {"binary", std::string("\0\x01\xff\xfe{", 5), whole_file, ""},
        {"unknown keys", json{{"settings", current_store({{"selected_model", "nb-large"}, {"gammel", 1}})}}.dump(),
         nothing, "nb-large"},
        {"array form", json{{"settings", json::array({2, json::object(), "toggle"})}}.dump(), nothing, ""},
        {"wrong types", json{{"settings", current_store({{"selected_model", "nb-large"}, {"debug_mode", 1}})}}.dump(),
         stored_value, "nb-large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old run ends before its folder is removed, and the new one is created only when the
        // damaged file is in place, so that it meets the file at its first open. The clock and the
        // credentials carry over.
        end_run();
        fs::remove_all(dir);
        fs::create_directories(dir);
        settings_test::put_file(file, c.bytes);
        run = std::make_unique<settings_test::ProgramRun>(dir, clock, creds);
        LogCapture logs;
        AppSettings s = settings::get_settings(run->host);
        EXPECT_EQ(s.selected_model, c.selected_model);
        auto aside = moved_aside(dir);
        // The count has to be right before aside[0] is used below.
        ASSERT_EQ(aside.size(), c.kept == nothing ? 0u : 1u);
        if (c.kept == whole_file) { EXPECT_EQ(*platform::read_file(aside[0]), c.bytes); }
        if (c.kept == stored_value) {
            // A kept value is written anew, so it is compared as JSON, while a file moved aside
            // must match byte for byte.
            EXPECT_EQ(json::parse(*platform::read_file(aside[0])), json::parse(c.bytes));
            EXPECT_TRUE(logs.has("Kept the stored settings that did not read as "));
        }
        ASSERT_TRUE(run->save());
        // Whatever the damage was, the file saved afterwards has to read without salvage.
        EXPECT_TRUE(settings::read_app_settings(file_settings(file)));
    }
}

TEST_F(Settings, WithoutACopyOfTheDamagedValueNothingIsWrittenBack) {
    json damaged = current_store({{"selected_model", "nb-large"}, {"theme", 5}});
    write_store(damaged);
    // The copy of the damaged value goes through the backup file layer. Its first open fails as if
    // the disk were full.
    run->backup_files->fail(FaultyFileLayer::Step::open, 1, ENOSPC);
    LogCapture logs;
    AppSettings s = settings::get_settings(run->host);
    // The caller still gets the salvaged record. Only the write-back is held off, because it would
    // overwrite the one remaining copy of the damaged value.
    EXPECT_EQ(s.selected_model, "nb-large");
    EXPECT_TRUE(logs.has("not writing the repaired settings back"));
    EXPECT_EQ(run->stored(), damaged);
    // The next load keeps the copy and repairs.
    settings::get_settings(run->host);
    // The fault was for one open only, so this load can make the copy and then repair the store.
    EXPECT_EQ(moved_aside(dir).size(), 1u);
    EXPECT_TRUE(settings::read_app_settings(run->stored()));
}

TEST_F(Settings, PortableModeKeepsTheStoreInThePortableFolder) {
    auto portable = dir / "Data";
    // Set before the first load, since the folder decides where the store and its backup are
    // placed.
    run->host.portable_data_dir = portable;
    settings::get_settings(run->host);
    EXPECT_EQ(settings::settings_backup_path(run->host), portable / "settings_store.json.bak");
    auto store = run->registry->open(portable / "settings_store.json");
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->get("settings"));
}

// The process's store outlives the test's folder: its save when the process
// ends fails and is logged, which must not crash.
TEST_F(Settings, TheProgramsHostUsesTheDataFolderAndTheSystemKeyring) {
    auto program = settings::open_program_settings(dir / "app");
    ASSERT_TRUE(program.host.credentials);
    // The notice is there exactly when the credential store does not persist, which holds on
    // machines with and without a usable keyring.
    EXPECT_EQ(program.credentials_notice.has_value(), !program.host.credentials->persistent());
    EXPECT_EQ(settings::settings_backup_path(program.host), dir / "app" / "settings_store.json.bak");
    settings::get_settings(program.host);
    // Opening the same path in the process-wide registry gives the store that the load has just
    // filled, so the settings are there without a save.
    auto store = platform::shell::StoreRegistry::process().open(dir / "app" / "settings_store.json");
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->get("settings"));
}

TEST_F(Settings, AStoreThatCannotBeOpenedIsFatal) {
    platform::shell::StoreRegistry nowhere;  // no data folder for the bare name
    run->host.stores = &nowhere;
    // The three calls report the same failure in their own ways: a load throws, a write returns an
    // error, and the backup path is empty.
    EXPECT_THROW(settings::get_settings(run->host), settings::StoreUnavailable);
    auto w = settings::write_settings(run->host, AppSettings{});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "Failed to initialize store");
    EXPECT_FALSE(settings::settings_backup_path(run->host));
}

// --- API keys -------------------------------------------------------------

TEST_F(Settings, ApiKeysLiveInTheCredentialStoreOnly) {
    AppSettings s = settings::get_settings(run->host);
    s.post_process_api_keys["apple_intelligence"] = "sk-secret";
    auto report = settings::write_settings(run->host, s);
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->keys_not_saved.empty());
    // The provider's entry stays in the store with an empty string; the key itself is only in the
    // credential store. The file and later the backup are searched for its text as well.
    EXPECT_EQ(run->stored()["post_process_api_keys"], json({{"apple_intelligence", ""}}));
    EXPECT_EQ(*creds->read(settings::kApiKeyService, "apple_intelligence"), "sk-secret");
    ASSERT_TRUE(run->save());
    EXPECT_EQ(platform::read_file(file)->find("sk-secret"), std::string::npos);

    restart();
    // After the restart the record in memory is gone, so the key can only have come from the
    // credential store.
    EXPECT_EQ(settings::get_settings(run->host).post_process_api_keys.at("apple_intelligence"), "sk-secret");
    ASSERT_TRUE(run->host.run->wait_backups(1, 2s));
    EXPECT_EQ(platform::read_file(*settings::settings_backup_path(run->host))->find("sk-secret"), std::string::npos);
}

TEST_F(Settings, AClearTextKeyFromAnOlderFileMovesAtTheNextSave) {
    write_store(current_store({{"post_process_api_keys", {{"apple_intelligence", "sk-old"}}}}));
    AppSettings s = settings::get_settings(run->host);
    EXPECT_EQ(s.post_process_api_keys.at("apple_intelligence"), "sk-old");
    ASSERT_TRUE(run->host.run->wait_backups(1, 2s));
    // A load returns the old clear-text key but leaves the stored value alone. The backup it
    // writes must already be without the key, before any save has moved it.
    EXPECT_EQ(platform::read_file(*settings::settings_backup_path(run->host))->find("sk-old"), std::string::npos);
    ASSERT_TRUE(settings::write_settings(run->host, s));
    EXPECT_EQ(*creds->read(settings::kApiKeyService, "apple_intelligence"), "sk-old");
    // The write puts the key into the credential store and blanks the entry in the settings.
    EXPECT_EQ(run->stored()["post_process_api_keys"]["apple_intelligence"], "");
}

TEST_F(Settings, ARefusedKeyIsKeptInMemoryAndReported) {
    AppSettings s = settings::get_settings(run->host);
    creds->fail_writes(true);
    s.post_process_api_keys["apple_intelligence"] = "sk-refused";
    auto report = settings::write_settings(run->host, s);
    ASSERT_TRUE(report);
    // A refused key does not fail the write. The other settings are stored and the report names
    // the provider, so callers have to look at the report and not just at success.
    EXPECT_EQ(report->keys_not_saved, std::vector<std::string>{"apple_intelligence"});
    EXPECT_EQ(run->stored()["post_process_api_keys"]["apple_intelligence"], "");
    // The key is not on disk in any form, so this load gets it from what the running program
    // remembers.
    EXPECT_EQ(settings::get_settings(run->host).post_process_api_keys.at("apple_intelligence"), "sk-refused");
    // Saved once the credential store takes it.
    creds->fail_writes(false);
    ASSERT_TRUE(settings::write_settings(run->host, s));
    EXPECT_EQ(*creds->read(settings::kApiKeyService, "apple_intelligence"), "sk-refused");
}

TEST_F(Settings, AKeyThatCouldNotBeReadIsNotRemovedByASave) {
    ASSERT_TRUE(creds->write(settings::kApiKeyService, "apple_intelligence", "sk-kept"));
    creds->fail_reads(true);
    AppSettings s = settings::get_settings(run->host);
    // A key that cannot be read shows as empty. The save below passes that empty string back, and
    // it must not be taken for the user clearing the key.
    EXPECT_EQ(s.post_process_api_keys.at("apple_intelligence"), "");
    s.theme = settings::Theme::Dark;
    ASSERT_TRUE(settings::write_settings(run->host, s));
    creds->fail_reads(false);
    EXPECT_EQ(*creds->read(settings::kApiKeyService, "apple_intelligence"), "sk-kept");
}

TEST_F(Settings, RemovedKeysAndProvidersTakeTheirEntriesWith) {
    ASSERT_TRUE(creds->write(settings::kApiKeyService, "apple_intelligence", "sk-a"));
    ASSERT_TRUE(creds->write(settings::kApiKeyService, "openai", "sk-o"));
    write_store(current_store({{"post_process_api_keys", {{"apple_intelligence", ""}, {"openai", ""}}}}));
    // This build keeps the built-in provider only: the other entry goes.
    AppSettings s = settings::get_settings(run->host);
    // The load alone is enough: the provider that is no longer kept loses its entry in the record
    // and its key in the credential store.
    EXPECT_EQ(s.post_process_api_keys, (settings::SecretMap{{"apple_intelligence", "sk-a"}}));
    EXPECT_EQ(*creds->read(settings::kApiKeyService, "openai"), std::nullopt);
    // A removal the credential store refuses is tried again; the key stays removed meanwhile.
    creds->fail_erases(true);
    // Here the key had been read, so an empty string does mean removal, unlike in the test above.
    s.post_process_api_keys["apple_intelligence"] = "";
    ASSERT_TRUE(settings::write_settings(run->host, s));
    // The key is still in the credential store at this point, yet a load must not bring it back.
    // The next write tries the removal again.
    EXPECT_EQ(settings::get_settings(run->host).post_process_api_keys.at("apple_intelligence"), "");
    creds->fail_erases(false);
    ASSERT_TRUE(settings::write_settings(run->host, s));
    EXPECT_EQ(*creds->read(settings::kApiKeyService, "apple_intelligence"), std::nullopt);
}

// --- faults and threads ---------------------------------------------------

// A save that fails at any step leaves the settings file whole and readable
// with what it held, and the change reaches it once a save succeeds.
TEST_F(Settings, AFailedSaveAtAnyStepLosesNothing) {
    // These are the steps of writing the file, in order. A failure at any of them must leave the
    // old file in place, and only the finished rename may replace it.
    for (auto step : {FaultyFileLayer::Step::open, FaultyFileLayer::Step::write, FaultyFileLayer::Step::fsync,
                      FaultyFileLayer::Step::close, FaultyFileLayer::Step::rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        write_store(current_store({{"selected_model", "before"}}));
        restart();
        AppSettings s = settings::get_settings(run->host);
        // Armed after the load, so that the fault hits the save below and nothing before it. It
        // counts once, which is why the second save succeeds.
        run->files->fail(step, 1, step == FaultyFileLayer::Step::write ? ENOSPC : EIO);
        s.selected_model = "after";
        // This succeeds in spite of the fault because it only changes the store in memory; the
        // error comes from save().
        ASSERT_TRUE(settings::write_settings(run->host, s));
        EXPECT_FALSE(run->save());
        EXPECT_EQ(file_settings(file)["selected_model"], "before");
        EXPECT_TRUE(settings::read_app_settings(file_settings(file)));
        EXPECT_EQ(settings::get_settings(run->host).selected_model, "after");
        ASSERT_TRUE(run->save());
        EXPECT_EQ(file_settings(file)["selected_model"], "after");
        // A failed save is no damage: the file stayed readable, so none may have been moved aside.
        EXPECT_EQ(moved_aside(dir).size(), 0u);
    }
}

TEST_F(Settings, AFailedBackupIsLoggedAndKeepsTheOldBackup) {
    auto backup = dir / "settings_store.json.bak";
    settings_test::put_file(backup, "{\"old\":1}");
    write_store(current_store());
    for (auto step : {FaultyFileLayer::Step::open, FaultyFileLayer::Step::write, FaultyFileLayer::Step::fsync,
                      FaultyFileLayer::Step::rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        // A backup is written once per run, so each step needs a new run to get another attempt.
        restart();
        run->backup_files->fail(step, 1, EIO);
        LogCapture logs;
        settings::get_settings(run->host);
        // The wait also counts an attempt that failed; otherwise this would time out.
        ASSERT_TRUE(run->host.run->wait_backups(1, 2s));
        EXPECT_TRUE(logs.has("Could not write the settings backup: "));
        // The old content is not even valid settings, which makes it easy to see that no step
        // touched it.
        EXPECT_EQ(*platform::read_file(backup), "{\"old\":1}");
    }
}

// Loads that repair and write back, and read-modify-write cycles, from
// several threads: every change survives.
TEST_F(Settings, ConcurrentWritersLoseNoChange) {
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Reading, changing and storing have to happen as one step. Done as a load
                // followed by a write, two threads could start from the same list and one word
                // would be lost.
                auto r = settings::update_settings(run->host, [&](AppSettings& s) {
                    s.custom_words.push_back(std::to_string(t) + "-" + std::to_string(i));
                    s.post_process_enabled = true;  // every load repairs and writes back
                });
                // In the lambda an ASSERT only returns from that thread's function; the other
                // threads go on and are joined as usual.
                ASSERT_TRUE(r);
            }
        });
    }
    // Two more threads only load. With the flag above set, those loads may write repairs back and
    // so compete with the updates.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) settings::get_settings(run->host);
        });
    }
    for (auto& th : threads) th.join();
    auto words = settings::get_settings(run->host).custom_words;
    // Four threads with 25 words each make 100. The set then rules out that a lost word is hidden
    // by one stored twice.
    EXPECT_EQ(words.size(), static_cast<size_t>(kThreads * kEach));
    std::set<std::string> unique(words.begin(), words.end());
    EXPECT_EQ(unique.size(), words.size());
}

// A whole record written while loads run is the one that stays.
TEST_F(Settings, WritesAreNotUndoneByAConcurrentWriteBack) {
    std::atomic<bool> stop{false};
    // Loads without pause until told to stop. A write-back based on an older record must not
    // replace a newer one written in between.
    std::thread loader([&] {
        while (!stop) settings::get_settings(run->host);
    });
    for (int i = 0; i < 100; ++i) {
        AppSettings s = settings::get_default_settings();
        s.selected_model = "m" + std::to_string(i);
        s.post_process_enabled = true;  // forces the loader's write-back
        ASSERT_TRUE(settings::write_settings(run->host, s));
    }
    // The loader is stopped and joined before the last check, so no write-back is still under way.
    // The last value of i is 99, hence "m99".
    stop = true;
    loader.join();
    EXPECT_EQ(settings::get_settings(run->host).selected_model, "m99");
}

}  // namespace
