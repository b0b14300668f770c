#include "app/dictation_road.h"

#include <unistd.h>

#include "actions/dictation.h"
#include "actions/post_process.h"
#include "actions/wiring.h"
#include "app/audio_manager.h"
#include "app/managers.h"
#include "app/mote_app.h"
#include "app_facts/package_info.h"
#include "app_facts/resources.h"
#include "app/settings_followups.h"
#include "app/sorvi_services.h"
#include "audio_feedback/audio_feedback.h"
#include "clipboard/clipboard.h"
#include "main_window.h"
#include "managers/history/recover_takes.h"
#include "managers/history/startup.h"
#include "notices/notices.h"
#include "overlay/overlay.h"
#include "platform/audio/pulse_host.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "portable/portable.h"
#include "secure_input/secure_input.h"
#include "settings/store.h"
#include "shortcut/handler.h"
#include "shortcut/input_init.h"
#include "sorvi/auto_rett/auto_rett.h"
#include "sorvi/notat/commands.h"
#include "sorvi/polish/sidecar/sidecar.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "sorvi/sky/sky.h"
#include "sorvi/sky/strom.h"
#include "signal_handle.h"
#include "tray/install.h"
#include "tray/tray.h"
#include "transcription_coordinator/coordinator.h"
#include "sorvi/latency/latency.h"

namespace app {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::actions";

}  // namespace

std::expected<void, std::string> start_history(Shell& shell) {
    using namespace managers::history;
    if (shell.state().has<HistoryManager>()) return {};
    auto data = portable::app_data_dir();
    if (!data) return std::unexpected(data.error());
    HistoryApp a;
    a.settings = shell.state().get<settings::SettingsHost>().get();
    a.events = &shell.events();
    // New rows carry the signed-in account's user id (none signed out).
    a.owner = current_owner;
    auto h = managers::history::start_history(std::move(a), *data);
    if (!h) return std::unexpected(h.error().cause.message);
    shell.state().manage(*h);
    expose_recordings(**h, shell);
    tell_if_recordings_unwritable(**h, shell.events());
    // Before the sweep, which would take them for orphans: the takes a
    // killed run left without a row wait for a retry.
    if (auto r = recover_unstored_takes(**h); !r)
        platform::log::error(kLogTarget, "The takes without a history row could not be recovered: {}", r.error().message);
    // Its sweeps end before the history goes (the state drops later objects first).
    if (auto t = RetentionThread::start(*h)) shell.state().manage(std::shared_ptr<RetentionThread>(std::move(t)));
    register_settings_followups(shell);
    return {};
}

namespace {

class StoredSettings final : public actions::SettingsSource {
public:
    explicit StoredSettings(std::shared_ptr<settings::SettingsHost> host) : host_(std::move(host)) {}
    settings::AppSettings app() override { return settings::get_settings(*host_); }

private:
    std::shared_ptr<settings::SettingsHost> host_;
};

// Cloud dictation: the take's stream from the recording start, the whole
// take at key-up while «Sky» is on.
class SkyRoute final : public actions::CloudRoute {
public:
    SkyRoute(std::shared_ptr<sorvi::sky::SkyApp> sky, std::shared_ptr<sorvi::sky::strom::RecordingSession> session)
        : sky_(std::move(sky)), session_(std::move(session)) {}
    actions::CloudAnswer dictate(std::shared_ptr<const std::vector<float>> samples) override {
        actions::CloudAnswer answer;
        const auto s = sky_->settings();
        if (!(s.paa ? *s.paa : !sorvi::sky::lokal_klar(*sky_))) {
            sorvi::sky::strom::cancel();  // a stream opened before «Sky» went off ends here
            return answer;
        }
        auto text = sorvi::sky::dictate(*sky_, *samples);
        if (!text) return answer;
        managers::transcription::TranscriptionResult r;
        r.text = std::move(text->text);
        r.raw_text = std::move(text->raw);
        r.language = std::move(text->language);
        answer.taken = true;
        answer.result = std::move(r);
        return answer;
    }
    void show_card(std::string_view kind) override { sorvi::sky::emit_sky_kort(*sky_, std::string(kind), false); }
    void start_stream() override {
        if (session_ && sorvi::sky::strom::should_stream()) sorvi::sky::strom::start(*sky_, session_);
    }

private:
    std::shared_ptr<sorvi::sky::SkyApp> sky_;
    std::shared_ptr<sorvi::sky::strom::RecordingSession> session_;
};

class SpooledTakes final : public actions::TakeFiles {
public:
    explicit SpooledTakes(std::shared_ptr<recordings::TakeSpool> spool) : spool_(std::move(spool)) {}
    std::optional<recordings::SpooledTake> finish() override { return spool_->finish(); }
    void discard() override { spool_->discard(); }

private:
    std::shared_ptr<recordings::TakeSpool> spool_;
};

class ShellOverlay final : public actions::OverlayWindow {
public:
    explicit ShellOverlay(Shell& shell) : s_(&shell) {}
    void show(std::string_view state) override { overlay::show_session_state(*s_, std::string(state)); }
    void hide() override { overlay::hide_recording_overlay(*s_); }
    void recording_ready() override {
        Shell* s = s_;
        s->main_thread().post([s] { overlay::emit_recording_ready(*s); });
    }
    std::optional<std::uint64_t> generation() override {
        auto c = overlay::core(*s_);
        return c ? c->generation.load(std::memory_order_acquire) : 0;
    }

private:
    Shell* s_;
};

class ShellFeedback final : public actions::Feedback {
public:
    ShellFeedback(Shell& shell, std::shared_ptr<audio_feedback::FeedbackEnv> sounds)
        : s_(&shell), sounds_(std::move(sounds)) {}
    void set_tray_state(int state) override {
        const auto p = static_cast<tray::TrayPhase>(state);
        tray::set_tray_state(*s_, p);
        note_meeting_dictation(p == tray::TrayPhase::Recording);
    }
    void play_sound(actions::FeedbackSound which) override {
        audio_feedback::play_feedback_event(*sounds_, static_cast<audio_feedback::SoundType>(which));
    }
    void tell(actions::TakeNotice notice) override {
        using actions::TakeNotice;
        notices::tell(*s_, notice == TakeNotice::NotPastedCopied ? notices::Event::NotPastedCopied
                           : notice == TakeNotice::NotPastedLost ? notices::Event::NotPastedLost
                                                                 : notices::Event::CouldNotStart);
    }

private:
    Shell* s_;
    std::shared_ptr<audio_feedback::FeedbackEnv> sounds_;
};

// The input layer's keys, while the layer lives.
class InputKeys final : public actions::Keys {
public:
    explicit InputKeys(std::weak_ptr<input::App> app) : app_(std::move(app)) {}
    std::uint64_t key_event_count() override {
        auto a = app_.lock();
        return a ? a->layer->typed_key_count.load() : 0;
    }
    void set_secure_input_dictation(bool active) override {
        auto a = app_.lock();
        if (!a) return;
        a->layer->cancel_binding_wanted.store(active);
        secure_input::imp::set_recording_active(*a, active);
    }
    void update_cancel_binding() override {
        if (auto a = app_.lock()) shortcut::spawn_cancel_binding_update(*a);
    }

private:
    std::weak_ptr<input::App> app_;
};

// After each paste, the watch that learns from the user's edits of it.
class AutoCorrectionWatch final : public actions::CorrectionWatch {
public:
    explicit AutoCorrectionWatch(std::shared_ptr<sorvi::auto_rett::WatchApp> watch) : watch_(std::move(watch)) {}
    void start(std::optional<std::string> pasted, std::optional<std::int64_t> entry_id) override {
        sorvi::auto_rett::start_watch(*watch_, std::move(pasted), entry_id);
    }
    void stop() override { sorvi::auto_rett::cancel_watch(); }
    std::optional<actions::LastPaste> last_paste() override {
        auto p = sorvi::auto_rett::last_paste();
        if (!p) return std::nullopt;
        return actions::LastPaste{p->time, p->key_count, p->pid, p->ends_with_line_break};
    }

private:
    std::shared_ptr<sorvi::auto_rett::WatchApp> watch_;
};

class ProviderPolish final : public actions::Polish {
public:
    explicit ProviderPolish(std::shared_ptr<actions::SettingsSource> settings) : settings_(std::move(settings)) {}
    void prewarm() override { polish::prewarm(); }
    // A take made with the post-process binding goes to the configured provider.
    std::optional<std::string> post_process(const std::string& text) override {
        return actions::post_process_transcription(text, settings_->app());
    }

private:
    std::shared_ptr<actions::SettingsSource> settings_;
};

class ShellCoordinator final : public actions::Coordinator {
public:
    explicit ShellCoordinator(Shell& shell) : s_(&shell) {}
    void pipeline_drained() override {
        if (auto c = s_->state().try_get<transcription_coordinator::TranscriptionCoordinator>())
            c->send(transcription_coordinator::PipelineDrained{});
    }

private:
    Shell* s_;
};

}  // namespace

void create_dictation(Shell& shell) {
    auto& state = shell.state();
    if (state.has<actions::Dictation>()) return;
    auto audio = state.try_get<managers::audio::AudioRecordingManager>();
    auto tm = state.try_get<managers::transcription::TranscriptionManager>();
    auto history = state.try_get<managers::history::HistoryManager>();
    auto settings_host = state.try_get<settings::SettingsHost>();
    if (!audio || !tm || !history || !settings_host) {
        platform::log::info(kTarget, "No dictation in this run: the recorder, the transcription manager or history is missing");
        return;
    }
    Shell* s = &shell;
    auto settings = std::make_shared<StoredSettings>(settings_host);
    auto input = state.try_get<input::App>();

    actions::DictationHost h;
    h.recorder = actions::recorder_of(audio);
    h.transcriber = actions::transcriber_of(tm, [settings] { return settings->app(); });
    h.history = actions::history_of(history, [tm] { return tm->current_model(); });
    h.events = &shell.events();
    h.settings = settings;
    h.runtime = &platform::runtime();
    h.latency = &sorvi::latency::state();
    h.workspace = platform::workspace::system_workspace();
    h.own_pid = static_cast<std::int32_t>(::getpid());
    h.app_kinds = &sorvi::app_context::AppKindTable::shipped();

    h.overlay_window = std::make_shared<ShellOverlay>(shell);
    auto feedback = std::make_shared<audio_feedback::FeedbackEnv>();
    feedback->settings = settings_host.get();
    feedback->host = platform::audio::make_pulse_host();
    feedback->resources = audio_toolkit::vad::resource_dir_lookup(resource_dir());
    if (auto d = portable::app_data_dir()) feedback->data_dir = *d;
    h.feedback = std::make_shared<ShellFeedback>(shell, feedback);
    h.polish = std::make_shared<ProviderPolish>(settings);
    h.cloud = std::make_shared<SkyRoute>(std::make_shared<sorvi::sky::SkyApp>(sky_app(shell)),
                                         state.try_get<sorvi::sky::strom::RecordingSession>());
    if (auto spool = state.try_get<recordings::TakeSpool>()) h.take_files = std::make_shared<SpooledTakes>(spool);

    if (input) {
        h.secure_input = input->secure_input;
        h.paste = clipboard::paste_target_of(input);
        h.keys = std::make_shared<InputKeys>(input);
    }
    auto watch = std::make_shared<sorvi::auto_rett::WatchApp>();
    watch->fields = platform::accessibility::system_text_fields();
    watch->learning_on = [settings] { return settings->app().sorvi.privacy.learn_from_corrections; };
    watch->frontmost = [ws = h.workspace] {
        sorvi::auto_rett::Frontmost f;
        if (auto a = ws ? ws->frontmost_application() : std::nullopt) {
            f.pid = a->pid;
            f.bundle_id = a->bundle_id;
        }
        return f;
    };
    watch->own_pid = h.own_pid;
    if (h.keys) watch->key_presses = [keys = h.keys] { return keys->key_event_count(); };
    watch->app_kind = [s]() -> std::string {
        auto d = s->state().try_get<actions::Dictation>();
        auto snap = d ? d->stop_snapshot() : std::nullopt;
        return snap && snap->app_kind ? std::string(sorvi::app_context::name(*snap->app_kind)) : std::string();
    };
    watch->store = [settings_host, history](std::int64_t id, std::optional<std::string> text, const std::string& detail) {
        return managers::history::apply_auto_correction({settings_host.get(), history, id}, std::move(text), detail);
    };
    h.correction_watch = std::make_shared<AutoCorrectionWatch>(watch);
    h.coordinator = std::make_shared<ShellCoordinator>(shell);
    state.manage(std::make_shared<actions::Dictation>(std::move(h)));
    // «Snakk videre» in the Notes window presses the coordinator.
    sorvi::notat::register_coordinator_press([s](const std::string& binding, const std::string& source) {
        if (auto c = s->state().try_get<transcription_coordinator::TranscriptionCoordinator>())
            send_coordinator_press(*c, binding, source);
    });
}

namespace {

class ProgramManagers final : public Managers {
public:
    Step create_model_manager(Shell& s) override { return app::create_model_manager(s); }
    Made<managers::transcription::TranscriptionManager> create_transcription_manager(Shell& s) override {
        return app::create_transcription_manager(s);
    }
    Made<managers::audio::RecordingControl> create_audio_manager(Shell& s, bool always_on) override {
        return app::create_audio_manager(s, always_on);
    }
    Step start_history(Shell& s) override { return app::start_history(s); }
    Step create_job_queue(Shell& s) override { return app::create_job_queue(s); }
};

// The coordinator's body stays the stand-in's.
class ProgramServices final : public StandInServices {
public:
    void start_account(Shell& s) override { (void)app::start_account(s); }
    void create_dictation(Shell& s) override { app::create_dictation(s); }
};

class ProgramKeys final : public Keys {
public:
    explicit ProgramKeys(InputFacilitiesFor input) : input_(std::move(input)) {}
    // The input simulator is the program's own, made at start-up, and so is
    // a returning user's dictation key (the first run's page sets the keys up
    // once they are chosen); the dictation-key guard only repairs.
    void install_input_layer(Shell& s) override {
        app::install_input_layer(s, input_(s));
        start_input_simulator(s);
        auto a = s.state().try_get<input::App>();
        if (a && a->load_settings().onboarding_completed && a->desktop->input_access_trusted())
            commands::initialize_shortcuts(*a);
    }
    void start_secure_input_monitor(Shell& s) override { start_input_layer(s); }
    // The cancel side of a dictation: the secure-input mark and the cancel key.
    void clear_secure_input_recording(Shell& s) override {
        if (auto a = s.state().try_get<input::App>()) {
            a->layer->cancel_binding_wanted.store(false);
            secure_input::imp::set_recording_active(*a, false);
        }
    }
    void update_cancel_binding(Shell& s) override {
        if (auto a = s.state().try_get<input::App>()) shortcut::spawn_cancel_binding_update(*a);
    }

private:
    InputFacilitiesFor input_;
};

// The meeting's end at exit and the move reason stay the stand-ins'.
class ProgramRunEvents final : public StandInRunEvents {
public:
    // A cancel closes the dictation's latency record first.
    void close_latency_record_cancelled() override {
        auto& latency = sorvi::latency::state();
        if (const auto id = latency.active_id()) latency.close_record(*id, sorvi::latency::LatencyOutcome::Cancelled);
    }
    void release_cloud_stream() override { sorvi::sky::strom::cancel(); }
    void stop_polish_sidecar() override { polish::sidecar::polish_sidecar().stop(); }
};

}  // namespace

AppHooks program_hooks(InputFacilitiesFor input) {
    AppHooks hooks;
    tray::install_hooks(hooks);
    hooks.managers = std::make_shared<ProgramManagers>();
    hooks.services = std::make_shared<ProgramServices>();
    if (!input) input = [](Shell& s) { return system_input_facilities(s.has_display()); };
    hooks.keys = std::make_shared<ProgramKeys>(std::move(input));
    hooks.run = std::make_shared<ProgramRunEvents>();
    return with_stand_ins(std::move(hooks));
}

}  // namespace app
