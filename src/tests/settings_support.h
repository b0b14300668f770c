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
    ScriptedLanguages(std::vector<std::string> preferred, std::vector<std::string> supported);
    std::vector<std::string> preferred_languages() override;
    std::vector<std::string> catalogue_asr_languages() override;

private:
    std::vector<std::string> preferred_, supported_;
};

// Installs scripted languages for the life of the object.
struct LanguagesScope {
    LanguagesScope(std::vector<std::string> preferred, std::vector<std::string> supported = {"nb", "en", "yue", "zh", "sv"});
    ~LanguagesScope();
};

void put_file(const std::filesystem::path& p, std::string_view bytes);

// One run of the program over one data folder.
struct ProgramRun {
    std::shared_ptr<platform::ManualClock> clock;
    std::shared_ptr<platform::FaultyFileLayer> files = std::make_shared<platform::FaultyFileLayer>();
    std::shared_ptr<platform::FaultyFileLayer> backup_files = std::make_shared<platform::FaultyFileLayer>();
    std::unique_ptr<platform::shell::StoreRegistry> registry;
    settings::SettingsHost host;

    ProgramRun(const std::filesystem::path& data_dir, std::shared_ptr<platform::ManualClock> c,
        std::shared_ptr<platform::credentials::CredentialStore> creds);
    ~ProgramRun();
    std::shared_ptr<platform::shell::JsonStore> store();
    // The value under "settings" as the store holds it now.
    nlohmann::json stored();
    // Saves the store file now.
    bool save();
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

    SettingsFixture();
    ~SettingsFixture() override;

    // Ends this run: its backup thread finishes and its store is saved.
    void end_run();
    // Ends this run and starts the next one.
    void restart();
    void write_store(const nlohmann::json& settings_value);
};

}  // namespace settings_test
