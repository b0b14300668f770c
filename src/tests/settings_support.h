#pragma once
// Shared set-up of the settings tests: a data folder of their own, a store
// registry on simulated time with a file layer that can fail, an in-memory
// credential store, and scripted system languages.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "platform/base/clock.h"
#include "platform/base/private_file.h"
#include "platform/credentials/credential_store.h"
#include "platform/shell/json_store.h"
#include "platform/testing/temp_dir.h"
#include "settings/defaults.h"
#include "settings/store.h"

namespace settings_test {

class ScriptedLanguages final : public settings::LanguageSource {
public:
    ScriptedLanguages(std::vector<std::string> preferred, std::vector<std::string> supported)
        : preferred_(std::move(preferred)), supported_(std::move(supported)) {}
    std::vector<std::string> preferred_languages() override { return preferred_; }
    std::vector<std::string> catalogue_asr_languages() override { return supported_; }

private:
    std::vector<std::string> preferred_, supported_;
};

// Installs scripted languages for the life of the object.
struct LanguagesScope {
    LanguagesScope(std::vector<std::string> preferred, std::vector<std::string> supported = {"nb", "en", "yue", "zh", "sv"}) {
        settings::install_language_source(std::make_shared<ScriptedLanguages>(std::move(preferred), std::move(supported)));
    }
    ~LanguagesScope() { settings::install_language_source(nullptr); }
};

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

// One run of the program over one data folder.
struct ProgramRun {
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::FaultyFileLayer> files = std::make_shared<platform::FaultyFileLayer>();
    std::shared_ptr<platform::FaultyFileLayer> backup_files = std::make_shared<platform::FaultyFileLayer>();
    std::unique_ptr<platform::shell::StoreRegistry> registry;
    settings::SettingsHost host;

    ProgramRun(const std::filesystem::path& data_dir, std::shared_ptr<platform::ManualClock> c,
        std::shared_ptr<platform::credentials::CredentialStore> creds)
        : clock(std::move(c)) {
        platform::shell::StoreOptions o;
        o.data_dir = data_dir;
        o.clock = clock;
        o.files = files;
        registry = std::make_unique<platform::shell::StoreRegistry>(o);
        host.stores = registry.get();
        host.credentials = std::move(creds);
        host.backup_files = backup_files;
        host.clock = clock;
    }
    std::shared_ptr<platform::shell::JsonStore> store() { return *registry->open(settings::kStoreFileName); }
    // The value under "settings" as the store holds it now.
    nlohmann::json stored() { return store()->get(settings::kStoreKey).value_or(nullptr); }
    // Saves the store file now.
    bool save() { return store()->save().has_value(); }
};

struct SettingsFixture : testing::Test {
    platform::testing::TempDir scratch{"settings"};
    std::filesystem::path dir = scratch.path();
    std::filesystem::path file = dir / settings::kStoreFileName;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<platform::credentials::MemoryCredentialStore> creds =
        std::make_shared<platform::credentials::MemoryCredentialStore>();
    LanguagesScope languages{{"en-US"}};
    std::unique_ptr<ProgramRun> run = std::make_unique<ProgramRun>(dir, clock, creds);

    ~SettingsFixture() override { end_run(); }

    // Ends this run: its backup thread finishes and its store is saved.
    void end_run() {
        if (run && run->host.run->backup_written) run->host.run->wait_backups(1, std::chrono::seconds(30));
        run.reset();
    }
    // Ends this run and starts the next one.
    void restart() {
        end_run();
        run = std::make_unique<ProgramRun>(dir, clock, creds);
    }
    void write_store(const nlohmann::json& settings_value) {
        put_file(file, nlohmann::json{{"settings", settings_value}}.dump());
    }
};

}  // namespace settings_test
