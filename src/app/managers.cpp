#include "app/managers.h"

#include "app/resources.h"
#include "managers/audio/recording_manager.h"
#include "managers/model/manager.h"
#include "platform/base/runtime.h"
#include "portable/portable.h"
#include "settings/store.h"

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
    host.emit = [&shell](std::string_view event, const nlohmann::ordered_json& payload) {
        shell.events().emit(event, nlohmann::json::parse(payload.dump()));
    };
    host.blocking = [](std::function<void()> job) { asio::post(platform::runtime().blocking_pool(), std::move(job)); };
    host.portable = portable::portable_data_dir().has_value();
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
    return TranscriptionManager::create(std::move(host), model_source(std::move(models)));
}

}  // namespace app
