#include "app/managers.h"

#include "app/resources.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/manager.h"
#include "managers/transcription/commands.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "sorvi/dict_store/shared.h"
#include "sorvi/models/models.h"

namespace app {

std::expected<void, std::string> create_model_manager(platform::shell::Shell& shell) {
    if (shell.state().has<managers::model::ModelManager>()) return {};
    managers::model::ModelHost host;
    host.app_data_dir = [] { return portable::app_data_dir(); };
    host.resolve_resource = [](std::string_view relative) -> std::optional<std::filesystem::path> {
        auto p = resource_dir() / relative;
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return std::nullopt;
        return p;
    };
    host.settings = shell.state().try_get<settings::SettingsHost>().get();
    // The shell owns its emitter and outlives the manager.
    host.events = std::shared_ptr<platform::shell::EventEmitter>(std::shared_ptr<void>(), &shell.events());
    host.portable = portable::is_portable();
    host.launch_hf_home = managers::model::launch_hf_home();
    auto made = managers::model::ModelManager::create(std::move(host));
    if (!made) return std::unexpected(made.error());
    shell.state().manage(*made);
    return {};
}

std::expected<std::shared_ptr<managers::transcription::TranscriptionManager>, std::string> create_transcription_manager(
    platform::shell::Shell& shell) {
    using namespace managers::transcription;
    auto models = shell.state().try_get<managers::model::ModelManager>();
    if (!models) return std::unexpected(std::string("the model manager is missing"));
    TranscriptionHost host;
    if (auto settings = shell.state().try_get<settings::SettingsHost>())
        host.settings = [settings] { return settings::get_settings(*settings); };
    host.events = &shell.events();
    host.is_recording = [&shell] {
        auto audio = shell.state().try_get<managers::audio::AudioRecordingManager>();
        return audio && audio->is_recording();
    };
    host.resources = audio_toolkit::vad::resource_dir_lookup(resource_dir());
    host.vocabulary_terms = [] { return sorvi::dict_store::vocabulary_table(); };
    auto made = TranscriptionManager::create(std::move(host), model_source(std::move(models)));
    shell.state().manage<input::ComputeDevices>(compute_devices(made));
    return made;
}

cli::JobServices job_services(platform::shell::Shell& shell) {
    cli::JobServices s = cli::stand_in_job_services();
    s.available_models = [&shell] {
        auto models = shell.state().try_get<managers::model::ModelManager>();
        return models ? models->get_available_models() : std::vector<managers::model::ModelInfo>{};
    };
    s.is_product_model = [](std::string_view id) { return sorvi::models::find_product_model(id) != nullptr; };
    s.selected_model = [&shell] {
        auto settings = shell.state().try_get<settings::SettingsHost>();
        return settings ? settings::get_settings(*settings).selected_model : std::string();
    };
    return s;
}

}  // namespace app
