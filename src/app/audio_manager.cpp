#include "app/audio_manager.h"

#include "app_facts/resources.h"
#include "managers/audio/commands.h"
#include "managers/audio/recording_manager.h"
#include "portable/portable.h"
#include "overlay/overlay.h"
#include "audio_toolkit/vad/silero.h"
#include "input/ports.h"
#include "managers/history/manager.h"
#include "recordings/take_spool.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/audio/pulse_host.h"
#include "recorder/backend/backend.h"
#include "sorvi/sky/strom.h"
#include "sorvi/latency/latency.h"

namespace app {

namespace {

// The input layer's view of the manager.
class InputAudio final : public input::AudioRecording {
public:
    explicit InputAudio(std::shared_ptr<managers::audio::AudioRecordingManager> m) : m_(std::move(m)) {}
    bool is_recording() const override { return m_->is_recording(); }
    std::expected<void, std::string> set_vad_backend(settings::VadBackend backend) override {
        auto r = m_->change_vad_backend(backend);
        if (!r) return std::unexpected(r.error().display());
        return {};
    }

private:
    std::shared_ptr<managers::audio::AudioRecordingManager> m_;
};

}  // namespace

Made<managers::audio::RecordingControl> create_audio_manager(Shell& shell, bool always_on) {
    using managers::audio::MicrophoneMode;
    auto host = platform::audio::make_pulse_host();
    managers::audio::AudioDeps deps;
    deps.settings = shell.state().get<settings::SettingsHost>().get();
    deps.events = &shell.events();
    deps.host = host;
    deps.backend = orvik_recorder::backend::make_host_backend(host);
    deps.make_detector = [resources = audio_toolkit::vad::resource_dir_lookup(resource_dir())](settings::VadBackend b) {
        return audio_toolkit::vad::SileroVad::load(resources, b);
    };
    deps.emit_mic_levels = [&shell](const std::vector<float>& levels) { overlay::emit_mic_levels(shell, levels); };
    deps.clock = platform::default_clock();
    deps.mark_first_stored = [] { sorvi::latency::state().mark(sorvi::latency::Mark::FirstSpeech); };
    // The recording session whose stream sink the cloud stream fills.
    shell.state().manage(std::make_shared<sorvi::sky::strom::RecordingSession>());
    // The take's file, written while it records (in the recordings folder
    // once history has made it).
    Shell* s = &shell;
    shell.state().manage(std::make_shared<recordings::TakeSpool>([s]() -> std::optional<std::filesystem::path> {
        auto history = s->state().try_get<managers::history::HistoryManager>();
        if (!history) return std::nullopt;
        return history->recordings_dir();
    }));
    deps.take_tap = [session = shell.state().get<sorvi::sky::strom::RecordingSession>(),
                     spool = shell.state().get<recordings::TakeSpool>()] {
        session->begin_take();
        auto file = spool->begin();
        return [session, file = std::move(file)](std::span<const float> s) {
            session->feed(sorvi::sky::strom::Block(s.begin(), s.end()));
            file(s);
        };
    };
    // The meeting recorder's microphones, on the same host.
    shell.state().manage<orvik_recorder::backend::CaptureBackend>(orvik_recorder::backend::make_host_backend(host));
    // What the microphone delivers also goes, block by block, to the live
    // consumers of the transcription manager (live pieces or streaming, the
    // second hearing, the cloud stream's queue).
    managers::audio::SamplesCallback live;
    if (auto tm = shell.state().try_get<managers::transcription::TranscriptionManager>())
        live = managers::transcription::AudioFeed::callback(tm->shared_audio_feed());
    auto m = managers::audio::AudioRecordingManager::create(std::move(deps), std::move(live),
                                                           always_on ? MicrophoneMode::AlwaysOn : MicrophoneMode::OnDemand);
    if (!m) return std::unexpected(m.error().display());
    shell.state().manage(*m);
    shell.state().manage<input::AudioRecording>(std::make_shared<InputAudio>(*m));
    // What the page's audio commands reach.
    auto env = std::make_shared<commands::audio::AudioCommandEnv>();
    env->manager = *m;
    env->settings = shell.state().get<settings::SettingsHost>().get();
    env->backend = orvik_recorder::backend::make_host_backend(host);
    env->feedback = {env->settings, host, audio_toolkit::vad::resource_dir_lookup(resource_dir()), {}};
    if (auto dir = portable::app_data_dir()) env->feedback.data_dir = *dir;
    shell.state().manage(env);
    return managers::audio::control_of(*m);
}

}  // namespace app
