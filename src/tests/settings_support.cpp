// The bodies of the settings tests' set-up (settings_support.h), compiled once.
#include "settings_support.h"

namespace settings_test {

// Gives each settings test a simulated program run over its own data folder, with a manual clock,
// file layers that can fail and a credential store passed in. A ProgramRun wires these into a
// store registry and a settings host. The fixture keeps the folder, clock and credentials between
// runs, so restart() shows the next run what the last one left behind.
ScriptedLanguages::ScriptedLanguages(std::vector<std::string> preferred, std::vector<std::string> supported)
    : preferred_(std::move(preferred)), supported_(std::move(supported)) {}
std::vector<std::string> ScriptedLanguages::preferred_languages() { return preferred_; }
std::vector<std::string> ScriptedLanguages::catalogue_asr_languages() { return supported_; }

LanguagesScope::LanguagesScope(std::vector<std::string> preferred, std::vector<std::string> supported) {
    settings::install_language_source(std::make_shared<ScriptedLanguages>(std::move(preferred), std::move(supported)));
}
LanguagesScope::~LanguagesScope() { settings::install_language_source(nullptr); }

void put_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
}

ProgramRun::ProgramRun(const std::filesystem::path& data_dir, std::shared_ptr<platform::ManualClock> c,
    std::shared_ptr<platform::credentials::CredentialStore> creds)
    : clock(std::move(c)) {
    platform::shell::StoreOptions o;
    o.data_dir = data_dir;
    o.clock = clock;
    o.files = files;
    // The options are filled in first because the registry is built from them. The host then only
    // borrows the registry, which this object owns.
    registry = std::make_unique<platform::shell::StoreRegistry>(o);
    host.stores = registry.get();
    host.credentials = std::move(creds);
    host.backup_files = backup_files;
    host.clock = clock;
}
ProgramRun::~ProgramRun() = default;
std::shared_ptr<platform::shell::JsonStore> ProgramRun::store() { return *registry->open(settings::kStoreFileName); }
nlohmann::json ProgramRun::stored() { return store()->get(settings::kStoreKey).value_or(nullptr); }
bool ProgramRun::save() { return store()->save().has_value(); }

SettingsFixture::SettingsFixture() = default;
SettingsFixture::~SettingsFixture() { end_run(); }

void SettingsFixture::end_run() {
    if (run && run->host.run->backup_written) run->host.run->wait_backups(1, std::chrono::seconds(30));
    run.reset();
}
void SettingsFixture::restart() {
    // The old run must end first: make_unique finishes before the assignment drops the old value,
    // so two registries would otherwise be open on one folder.
    end_run();
    run = std::make_unique<ProgramRun>(dir, clock, creds);
}
void SettingsFixture::write_store(const nlohmann::json& settings_value) {
    put_file(file, nlohmann::json{{"settings", settings_value}}.dump());
}

}  // namespace settings_test
