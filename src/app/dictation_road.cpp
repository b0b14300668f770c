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
#include "overlay/overlay.h"
#include "platform/audio/pulse_host.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "portable/portable.h"
#include "secure_input/secure_input.h"
#include "settings/store.h"
#include "shortcut/handler.h"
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
    auto settings = [settings_host] { return settings::get_settings(*settings_host); };
    auto input = state.try_get<input::App>();

    actions::DictationHost h;
    h.recorder = actions::recorder_of(audio);
    h.transcriber = actions::transcriber_of(tm, settings);
    h.history = actions::history_of(history, [tm] { return tm->current_model(); });
    h.events = &shell.events();
    h.settings = settings;
    h.sorvi_settings = [settings] { return settings().sorvi; };
    h.runtime = &platform::runtime();
    h.latency = &sorvi::latency::state();
    h.workspace = platform::workspace::system_workspace();
    h.own_pid = static_cast<std::int32_t>(::getpid());
    h.app_kinds = &sorvi::app_context::AppKindTable::shipped();

    h.set_tray_state = [s](int phase) {
        const auto p = static_cast<tray::TrayPhase>(phase);
        tray::set_tray_state(*s, p);
        note_meeting_dictation(p == tray::TrayPhase::Recording);
    };
    h.set_overlay = [s](std::string_view st) { overlay::show_session_state(*s, std::string(st)); };
    h.hide_overlay = [s] { overlay::hide_recording_overlay(*s); };
    h.notify_overlay_ready = [s] { s->main_thread().post([s] { overlay::emit_recording_ready(*s); }); };
    h.overlay_generation = [s]() -> std::uint64_t {
        auto c = overlay::core(*s);
        return c ? c->generation.load(std::memory_order_acquire) : 0;
    };
    auto feedback = std::make_shared<audio_feedback::FeedbackEnv>();
    feedback->settings = settings_host.get();
    feedback->host = platform::audio::make_pulse_host();
    feedback->resources = audio_toolkit::vad::resource_dir_lookup(resource_dir());
    if (auto d = portable::app_data_dir()) feedback->data_dir = *d;
    h.play_sound = [feedback](actions::FeedbackSound which) {
        audio_feedback::play_feedback_event(*feedback, static_cast<audio_feedback::SoundType>(which));
    };
    h.show_main_window = [s] { s->main_thread().post([s] { ::show_main_window(*s); }); };
    h.polish_prewarm = [] { polish::prewarm(); };
    // A take made with the post-process binding goes to the configured provider.
    h.post_process = [settings](const std::string& text) { return actions::post_process_transcription(text, settings()); };

    // Cloud dictation: the take's stream from the recording start, the
    // whole take at key-up while «Sky» is on.
    auto sky = std::make_shared<sorvi::sky::SkyApp>(sky_app(shell));
    if (auto session = state.try_get<sorvi::sky::strom::RecordingSession>()) {
        h.start_cloud_stream = [sky, session] {
            if (sorvi::sky::strom::should_stream()) sorvi::sky::strom::start(*sky, session);
        };
    }
    h.cloud_dictate = [sky](std::shared_ptr<const std::vector<float>> samples) {
        actions::CloudAnswer answer;
        const auto s = sky->settings();
        if (!(s.paa ? *s.paa : !sorvi::sky::lokal_klar(*sky))) {
            sorvi::sky::strom::cancel();  // a stream opened before «Sky» went off ends here
            return answer;
        }
        auto text = sorvi::sky::dictate(*sky, *samples);
        if (!text) return answer;
        managers::transcription::TranscriptionResult r;
        r.text = std::move(text->text);
        r.raw_text = std::move(text->raw);
        r.language = std::move(text->language);
        answer.taken = true;
        answer.result = std::move(r);
        return answer;
    };
    if (auto spool = state.try_get<recordings::TakeSpool>()) {
        h.finish_take_file = [spool] { return spool->finish(); };
        h.discard_take_file = [spool] { spool->discard(); };
    }
    h.emit_cloud_card = [sky](std::string_view kind) { sorvi::sky::emit_sky_kort(*sky, std::string(kind), false); };

    if (input) {
        std::weak_ptr<input::App> weak = input;
        h.secure_input = input->secure_input;
        h.paste = [weak](const std::string& text) -> std::expected<void, std::string> {
            auto a = weak.lock();
            if (!a) return std::unexpected(std::string("the input layer has ended"));
            return clipboard::paste(*a, text);
        };
        h.copy = [weak](const std::string& text) -> std::optional<std::string> {
            auto a = weak.lock();
            if (!a) return std::string("the input layer has ended");
            return clipboard::set_text_transient(*a, text);
        };
        h.key_event_count = [weak]() -> std::uint64_t {
            auto a = weak.lock();
            return a ? a->layer->typed_key_count.load() : 0;
        };
        h.set_secure_input_dictation = [weak](bool active) {
            auto a = weak.lock();
            if (!a) return;
            a->layer->cancel_binding_wanted.store(active);
            secure_input::imp::set_recording_active(*a, active);
        };
        h.update_cancel_binding = [weak] {
            if (auto a = weak.lock()) shortcut::spawn_cancel_binding_update(*a);
        };
    }
    // After each paste, the watch that learns from the user's edits of it.
    auto watch = std::make_shared<sorvi::auto_rett::WatchApp>();
    watch->fields = platform::accessibility::system_text_fields();
    watch->learning_on = [settings] { return settings().sorvi.privacy.learn_from_corrections; };
    watch->frontmost = [ws = h.workspace] {
        sorvi::auto_rett::Frontmost f;
        if (auto a = ws ? ws->frontmost_application() : std::nullopt) {
            f.pid = a->pid;
            f.bundle_id = a->bundle_id;
        }
        return f;
    };
    watch->own_pid = h.own_pid;
    if (h.key_event_count) watch->key_presses = h.key_event_count;
    watch->app_kind = [s]() -> std::string {
        auto d = s->state().try_get<actions::Dictation>();
        auto snap = d ? d->stop_snapshot() : std::nullopt;
        return snap && snap->app_kind ? std::string(sorvi::app_context::name(*snap->app_kind)) : std::string();
    };
    watch->store = [settings_host, history](std::int64_t id, std::optional<std::string> text, const std::string& detail) {
        return managers::history::apply_auto_correction({settings_host.get(), history, id}, std::move(text), detail);
    };
    h.start_correction_watch = [watch](std::optional<std::string> pasted, std::optional<std::int64_t> entry_id) {
        sorvi::auto_rett::start_watch(*watch, std::move(pasted), entry_id);
    };
    h.stop_correction_watch = [] { sorvi::auto_rett::cancel_watch(); };
    h.last_paste = []() -> std::optional<actions::LastPaste> {
        auto p = sorvi::auto_rett::last_paste();
        if (!p) return std::nullopt;
        return actions::LastPaste{p->time, p->key_count, p->pid, p->ends_with_line_break};
    };
    h.pipeline_drained = [s] {
        if (auto c = s->state().try_get<transcription_coordinator::TranscriptionCoordinator>())
            c->send(transcription_coordinator::PipelineDrained{});
    };
    state.manage(std::make_shared<actions::Dictation>(std::move(h)));
    // «Snakk videre» in the Notes window presses the coordinator.
    sorvi::notat::register_coordinator_press([s](const std::string& binding, const std::string& source) {
        if (auto c = s->state().try_get<transcription_coordinator::TranscriptionCoordinator>())
            send_coordinator_press(*c, binding, source);
    });
}

AppHooks program_hooks(InputFacilitiesFor input) {
    AppHooks hooks = stand_in_hooks();
    tray::install_hooks(hooks);
    hooks.create_model_manager = create_model_manager;
    hooks.create_transcription_manager = create_transcription_manager;
    hooks.create_audio_manager = create_audio_manager;
    hooks.start_history = start_history;
    hooks.create_job_queue = create_job_queue;
    hooks.create_dictation = create_dictation;
    hooks.start_account = [](Shell& s) { (void)start_account(s); };
    hooks.release_cloud_stream = [] { sorvi::sky::strom::cancel(); };
    hooks.stop_polish_sidecar = [] { polish::sidecar::polish_sidecar().stop(); };
    // A cancel closes the dictation's latency record first.
    hooks.close_latency_record_cancelled = [] {
        auto& latency = sorvi::latency::state();
        if (const auto id = latency.active_id()) latency.close_record(*id, sorvi::latency::LatencyOutcome::Cancelled);
    };
    if (!input) input = [](Shell& s) { return system_input_facilities(s.has_display()); };
    // The input simulator is the program's own, made at start-up: the page
    // only sets the shortcuts up.
    hooks.install_input_layer = [input](Shell& s) {
        install_input_layer(s, input(s));
        start_input_simulator(s);
    };
    hooks.start_secure_input_monitor = start_input_layer;
    // The cancel side of a dictation: the secure-input mark and the cancel key.
    hooks.clear_secure_input_recording = [](Shell& s) {
        if (auto a = s.state().try_get<input::App>()) {
            a->layer->cancel_binding_wanted.store(false);
            secure_input::imp::set_recording_active(*a, false);
        }
    };
    hooks.update_cancel_binding = [](Shell& s) {
        if (auto a = s.state().try_get<input::App>()) shortcut::spawn_cancel_binding_update(*a);
    };
    return hooks;
}

}  // namespace app
