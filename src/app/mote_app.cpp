/*
 * Builds the process's one meeting handle from the shell's state and connects it to the tray, the
 * application menu, the overlay pill and the start-up's meeting services. wire_meetings only fills
 * a table of callbacks; its set_meetings_app entry makes the handle and then wires the ports, and
 * the entries that look the handle up through mote_app answer empty or do nothing before that. The
 * callbacks hold the shell by raw pointer, so the shell must outlive the handle, the ports and the
 * pill's release thread. Starts and stops come back through meeting_pill_update, which brings the
 * pill, the mute shortcut and the tray into line.
 */
#include "app/mote_app.h"

#include <mutex>
#include <thread>

#include "app/sorvi_services.h"
#include "app_menu/app_menu.h"
#include "input/app.h"
#include "main_window.h"
#include "overlay/overlay.h"
#include "platform/audio/pulse_host.h"
#include "platform/base/runtime.h"
#include "platform/base/thread.h"
#include "recorder/backend/backend.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"
#include "sorvi/mote/mikrofon.h"
#include "sorvi/mote/talerskille/modeller.h"
#include "managers/model/manager.h"
#include "managers/transcription/host.h"
#include "managers/transcription/transcription_manager.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "sorvi/mote/jobb.h"
#include "sorvi/mote/steg.h"
#include "sorvi/sky/sky.h"
#include "tray/tray.h"

namespace app {

namespace {

namespace fs = std::filesystem;
namespace mote = sorvi::mote;
namespace oppstart = sorvi::oppstart;
using platform::shell::Shell;

// Guards g_app and is held while make runs. It is not recursive, so nothing make calls may come
// back to start_meetings or mote_app on the same thread.
std::mutex g_mu;
std::shared_ptr<const mote::MoteApp> g_app;

// Without a settings host the callers get the defaults of a fresh AppSettings instead of an error.
settings::AppSettings settings_now(const std::shared_ptr<settings::SettingsHost>& host) {
    return host ? settings::get_settings(*host) : settings::AppSettings{};
}

// Converts by number, so the two enums must give the same state the same value. update_meta casts
// the other way and rests on the same rule.
oppstart::MoteStatus status_of(mote::Steg s) { return static_cast<oppstart::MoteStatus>(s); }

// Copies what the start-up works with. The way back, update_meta, stores only the status, the
// length and the deleted-audio mark, so a change to another field of the record stays in memory.
oppstart::MoteRecord record_of(const mote::MoteMeta& m) {
    oppstart::MoteRecord r;
    r.id = m.id;
    r.status = status_of(m.status.steg);
    r.feil = m.status.feil;
    r.startet = m.startet;
    r.varighet_s = m.varighet_s;
    r.behold_lyd = m.behold_lyd;
    r.lyd_slettet = m.lyd_slettet;
    r.nytt_forsok = m.nytt_forsok;
    return r;
}

// Turns a failed folder lookup into nullopt; the callers treat that like a missing handle.
std::optional<fs::path> data_of(const mote::MoteApp& a) {
    auto d = mote::data_dir(a);
    return d ? std::optional<fs::path>(*d) : std::nullopt;
}

// The backend made here as a fallback is not registered in the state, so another call would make
// another one.
std::shared_ptr<orvik_recorder::backend::CaptureBackend> capture_backend(Shell& shell) {
    if (auto b = shell.state().try_get<orvik_recorder::backend::CaptureBackend>()) return b;
    return orvik_recorder::backend::make_host_backend(platform::audio::make_pulse_host());
}

// Showing the window is main-thread work, and the pill's start calls this from its own thread.
void show_window_later(Shell* s) {
    s->main_thread().post([s] { ::show_main_window(*s); });
}

// The settings host is fetched once, here, and captured, so it must be in the state before the
// handle is made. The model and transcription managers are looked up at each call and may be
// registered later.
mote::MoteApp make(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    Shell* s = &shell;
    auto sky = std::make_shared<sorvi::sky::SkyApp>(sky_app(shell));
    mote::MoteApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    // An aliasing shared_ptr with an empty owner: it points at the shell's events without owning
    // them, so dropping the handle never deletes them.
    a.emitter = std::shared_ptr<platform::shell::EventEmitter>(std::shared_ptr<void>(), &shell.events());
    // Read anew at each call, so a changed setting counts without making the handle again.
    a.settings = [host] {
        const auto st = settings_now(host);
        mote::MoteStartSettings m;
        m.behold_lyd = st.sorvi.mote.behold_lyd;
        m.andre_talere = st.sorvi.mote.andre_talere;
        m.app_language = st.app_language;
        m.selected_microphone = st.selected_microphone;
        return m;
    };
    a.signed_in_owner = [] { return current_owner(); };
    // A start takes its title and participants from the event under way.
    a.upcoming_events = calendar_events;
    a.local_meeting_model_available = [s] {
        auto models = s->state().try_get<managers::model::ModelManager>();
        if (!models) return false;
        auto source = managers::transcription::model_source(models);
        return managers::transcription::meeting::meeting_model_id(*source).has_value();
    };
    auto hooks = std::make_shared<mote::jobb::JobbHooks>();
    hooks->sky_switch = [host] { return settings_now(host).sorvi.sky.paa; };
    hooks->local_engine_ready = [sky] { return sorvi::sky::lokal_klar(*sky); };
    hooks->custom_words = [host] { return settings_now(host).custom_words; };
    // Unlike settings_now, this tells a missing host (nullopt) from default settings.
    hooks->app_settings = [host]() -> std::optional<settings::AppSettings> {
        if (!host) return std::nullopt;
        return settings::get_settings(*host);
    };
    hooks->dictating = [s] { return tray::phase(*s) != tray::TrayPhase::Idle; };
    // Without a transcription manager the answer is nullopt, and the audio is dropped with the
    // argument. The hooks come by reference and must live until the run returns.
    hooks->run_worker = [s](managers::transcription::meeting::MeetingAudio audio, std::uint64_t total,
                            managers::transcription::meeting::MeetingHooks& h)
        -> std::optional<managers::transcription::meeting::MeetingOutcome> {
        auto tm = s->state().try_get<managers::transcription::TranscriptionManager>();
        if (!tm) return std::nullopt;
        return managers::transcription::meeting::run_meeting_worker(*tm, std::move(audio), total, h);
    };
    // Makes a new client for each call. Without an account it fails with IngenKonto before a token
    // is asked for.
    hooks->sky_client = [sky](bool refresh) -> std::expected<sorvi::sky::SkyKlient, sorvi::sky::SkyFeil> {
        auto k = sky->konto;
        if (!k) return std::unexpected(sorvi::sky::SkyFeil::of(sorvi::sky::SkyFeil::Kind::IngenKonto));
        std::optional<std::string> token;
        if (refresh) {
            token = k->refresh_for_sky(k->access_token(k->now()));
        } else {
            // Must come before the token is read: its own result is dropped and the token is taken
            // from the account afterwards.
            k->fresh_access_token();
            token = k->access_token(k->now());
        }
        return sorvi::sky::SkyKlient::create(*sky, token);
    };
    hooks->sky_word_list = [host] { return sorvi::sky::ordliste_header(settings_now(host).custom_words); };
    hooks->nudge = [] { (void)oppstart::nudge_meeting_sync(); };
    // Signed out is false whatever the switch says. Signed in, a set switch decides; an unset one
    // gives the opposite of local readiness, so unset with the local engine ready gives false, and
    // unset without it gives true.
    a.sky_in_use = [a_hooks = hooks, sky] {
        return current_owner().has_value() &&
               (a_hooks->sky_switch().value_or(!sorvi::sky::lokal_klar(*sky)));
    };
    a.jobb = hooks;
    a.recorder = recorder_options(capture_backend(shell));
    a.meeting_pill = [s](bool on, bool saved) { meeting_pill_update(*s, on, saved); };
    a.fetch_speaker_models = [](const fs::path& folder) { (void)mote::talerskille::spawn_model_fetch(folder); };
    return a;
}

// The "saved" notice after a kept stop, or the resting state when a
// dictation owns the overlay or a meeting records again (main thread).
void show_saved_pill(Shell& shell) {
    // Looked up when the posted call runs, not when it was posted: a dictation or a new meeting
    // may have begun in between.
    auto c = overlay::core(shell);
    if ((c && c->session) || mote::is_recording()) overlay::emit_overlay_state(shell);
    else overlay::show_overlay(shell, "saved");
}

// Back to the resting pill 2.5 s after the notice (longer while the
// pointer rests on it, at most 10.1 s), unless the overlay changed meanwhile.
void release_saved_pill(Shell& shell, const std::shared_ptr<overlay::OverlayCore>& c) {
    auto& clock = *c->ports.clock;
    clock.sleep_for(std::chrono::milliseconds(100));
    // Read 100 ms in, so that what the posted notice itself changes in that time is already
    // counted and does not pass for a later change.
    const auto g = c->generation.load(std::memory_order_acquire);
    clock.sleep_for(std::chrono::milliseconds(2400));
    // At most 38 waits of 200 ms, 7.6 s on top of the first 2.5 s. If the pointer leaves during
    // the fifth wait, the loop ends after 1 s, 3.5 s in all.
    for (int i = 0; i < 38 && c->pointer_over_pill.load(); ++i) clock.sleep_for(std::chrono::milliseconds(200));
    if (c->generation.load(std::memory_order_acquire) == g) overlay::refresh_overlay(shell);
}

}  // namespace

std::shared_ptr<mote::opptak::RecorderOptions> recorder_options(
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend) {
    auto o = std::make_shared<mote::opptak::RecorderOptions>();
    o->microphones = mote::opptak::capture_engine_microphones(std::move(backend));
    return o;
}

// The event, the mute shortcut and the tray are brought up to date in each case. The pill is
// redrawn only when there is an overlay core without a dictation session. There a start (on) and a
// stop that kept nothing (neither on nor saved) go straight to the resting state, and only a kept
// stop shows the notice.
void meeting_pill_update(Shell& shell, bool on, bool saved) {
    Shell* s = &shell;
    auto c = overlay::core(shell);
    if (c) c->starter = false;
    shell.events().emit_json(platform::shell::EventTarget::window("recording_overlay"), "sorvi-pille-mote", on);
    if (c && !c->session) {
        if (on || !saved) {
            overlay::refresh_overlay(shell);
        } else {
            shell.main_thread().post([s] { show_saved_pill(*s); });
            // Runs on a thread of its own because it sleeps for up to 10.1 s. It shares ownership
            // of the core, which therefore outlives the wait; the shell is only pointed to.
            auto release = [s, c] { release_saved_pill(*s, c); };
            if (c->ports.spawn) c->ports.spawn("vokra-pille-lagret", release);
            else platform::spawn_named("vokra-pille-lagret", release).detach();
        }
    }
    // The host is built here, on the calling thread; only the sync itself runs in the task.
    platform::runtime().spawn([host = mute_shortcut_host(shell)] { mote::demp::sync_mute_shortcut(host); },
                              "the mute shortcut task panicked");
    tray::sync_tray(shell);
}

mote::demp::MuteShortcutHost mute_shortcut_host(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    Shell* s = &shell;
    mote::demp::MuteShortcutHost h;
    h.settings = [host] { return settings_now(host); };
    // One body for both directions: through(true) registers, through(false) unregisters.
    auto through = [s](bool add) {
        return [s, add](const settings::ShortcutBinding& b) -> std::expected<void, std::string> {
            auto app = s->state().try_get<input::App>();
            if (!app) return std::unexpected(std::string("the key layer is not running"));
            // Asked at each call, so a binding goes to the keyboard layer active at that moment,
            // not to the one active when the host was made.
            const bool keys = shortcut::active_implementation(*app) == settings::KeyboardImplementation::OrvikKeys;
            if (!add) return keys ? shortcut::orvik_keys::unregister_shortcut(*app, b)
                                  : shortcut::global_shortcut::unregister_shortcut(*app, b);
            auto r = keys ? shortcut::orvik_keys::register_shortcut(*app, b)
                          : shortcut::global_shortcut::register_shortcut(*app, b);
            if (!r) return std::unexpected(std::move(r.error().text));
            return {};
        };
    };
    h.register_binding = through(true);
    h.unregister_binding = through(false);
    return h;
}

// Idle is passed on only while a dictation is marked as recording. An idle report with no
// dictation before it therefore does nothing, while a recording report always goes through.
void note_meeting_dictation(bool recording) {
    auto clock = platform::default_clock();
    if (recording) mote::demp::note_dictation(true, *clock);
    else if (mote::demp::DICTATION_RECORDING.load()) mote::demp::note_dictation(false, *clock);
}

// Fills only the port sets already in the state, so they must be registered before this call. The
// callbacks share ownership of the handle.
void wire_meeting_ports(Shell& shell) {
    auto a = start_meetings(shell);
    Shell* s = &shell;
    // Copies the id out under the slot's lock, so the caller holds no reference into a slot that a
    // stop may clear.
    auto active = []() -> std::optional<std::string> {
        std::lock_guard lk(mote::RECORDING_SLOT_LOCK);
        if (!mote::RECORDING_SLOT) return std::nullopt;
        return mote::RECORDING_SLOT->id;
    };
    if (auto mp = shell.state().try_get<app_menu::MenuPorts>()) {
        mp->active_meeting = active;
        mp->start_meeting = [a]() -> std::expected<void, std::string> {
            auto r = mote::start_meeting(*a, "", "");
            if (!r) return std::unexpected(r.error());
            return {};
        };
        // The stop finishes both tracks before it returns.
        mp->stop_meeting = [a] {
            // A stop that ends with "forkastet" counts as done: the meeting is over, though the
            // call reports it as an error.
            auto r = mote::stop_meeting(*a);
            return r || r.error() == "forkastet";
        };
        // Answers at once, since there is nothing left to wait for after the stop.
        mp->wait_meeting_files = [](std::chrono::milliseconds) { return true; };
        mp->emit_meeting_view = [a](const std::string& code) { mote::emit_meeting_view(*a, code); };
    }
    if (auto tp = shell.state().try_get<tray::TrayPorts>()) {
        tp->meeting_active = [] { return mote::is_recording(); };
        tp->meeting_recording = [active] { return active().has_value(); };
        tp->meeting_folder = [] () -> std::optional<std::string> {
            std::optional<std::filesystem::path> dir;
            {
                // Only the folder is copied under the lock; the meta file is read after its
                // release, so a slow disk does not hold up a start or stop.
                std::lock_guard lk(mote::RECORDING_SLOT_LOCK);
                if (mote::RECORDING_SLOT) dir = mote::RECORDING_SLOT->dir;
            }
            auto meta = dir ? mote::lagring::read_meta(*dir) : std::nullopt;
            return meta ? meta->mappe : std::nullopt;
        };
    }
    if (auto c = overlay::core(shell)) {
        c->ports.meeting_recording = [] { return mote::is_recording(); };
        // The pill's start runs on a thread of the pill's own.
        c->ports.start_meeting = [a, s] {
            auto r = mote::start_meeting(*a, "", "");
            // A start while a meeting is already being recorded ends quietly. Any other error
            // brings up the main window and is sent to the page as the view's code.
            if (r || r.error() == "tar_opp_allerede") return;
            show_window_later(s);
            mote::emit_meeting_view(*a, r.error());
        };
    }
}

// Callers and ports that already hold the old handle keep it alive; only the next start_meetings
// makes a new one.
void reset_meetings_for_tests() {
    std::lock_guard lk(g_mu);
    g_app.reset();
}

// Checks and makes under one lock, so two threads cannot build two handles. A later call with
// another shell still gets the handle tied to the first.
std::shared_ptr<const mote::MoteApp> start_meetings(Shell& shell) {
    std::lock_guard lk(g_mu);
    if (!g_app) g_app = std::make_shared<const mote::MoteApp>(make(shell));
    return g_app;
}

std::shared_ptr<const mote::MoteApp> mote_app() {
    std::lock_guard lk(g_mu);
    return g_app;
}

// The entries look the handle up when they are called, so the table can be filled before the
// handle exists.
void wire_meetings(oppstart::ProductServices& s) {
    s.set_meetings_app = [](Shell& shell) {
        (void)start_meetings(shell);
        wire_meeting_ports(shell);
    };
    // Makes the handle if needed and holds it for as long as the job loop runs.
    s.meeting_job_loop = [](Shell& shell) {
        auto a = start_meetings(shell);
        mote::jobb::run_job(*a);
    };
    s.list_meetings = [] {
        std::vector<oppstart::MoteRecord> out;
        auto a = mote_app();
        auto data = a ? data_of(*a) : std::nullopt;
        if (!data) return out;
        for (const auto& m : mote::list_meetings(*data)) out.push_back(record_of(m));
        return out;
    };
    s.meeting_dir = [](const std::string& id) -> std::optional<fs::path> {
        auto a = mote_app();
        auto data = a ? data_of(*a) : std::nullopt;
        return data ? mote::meeting_dir(*data, id) : std::nullopt;
    };
    // A meeting left recording: its headers are brought up to the data on
    // disk before its length is read.
    s.longer_audio_samples = [](const fs::path& dir) -> std::optional<std::uint64_t> {
        // A track that is missing or cannot be looked at is skipped, and a failed repair does not
        // stop the reading; open_audio decides whether there is a length to give.
        for (auto name : {mote::lagring::kMicTrack, mote::lagring::kSystemTrack}) {
            std::error_code ec;
            if (fs::exists(dir / name, ec)) (void)mote::jobb::repair_header(dir / name);
        }
        auto audio = mote::jobb::open_audio(dir);
        if (!audio) return std::nullopt;
        return audio->length;
    };
    s.delete_audio = [](const fs::path& dir, oppstart::MoteRecord& r) {
        auto meta = mote::lagring::read_meta(dir);
        if (!meta) return;
        mote::jobb::delete_audio(dir, *meta);
        // Taken from the meta after the deletion, so the caller's record shows what was stored
        // there and not what was asked for.
        r.lyd_slettet = meta->lyd_slettet;
    };
    s.update_meta = [](const oppstart::MoteRecord& r) {
        auto a = mote_app();
        auto data = a ? data_of(*a) : std::nullopt;
        auto dir = data ? mote::meeting_dir(*data, r.id) : std::nullopt;
        auto meta = dir ? mote::lagring::read_meta(*dir) : std::nullopt;
        if (!meta) return;
        // The stored status is replaced only when the step differs. With the same step its other
        // details stay, and a changed feil in the record is not written.
        if (status_of(meta->status.steg) != r.status) {
            meta->status = {};
            meta->status.steg = static_cast<mote::Steg>(r.status);
            meta->status.feil = r.feil;
        }
        meta->varighet_s = r.varighet_s;
        meta->lyd_slettet = r.lyd_slettet;
        // The handle is set here: a meta can only have been read through a folder found by way of
        // it.
        mote::jobb::update_meta(*a, *meta);
    };
    s.keep_audio_setting = [] {
        auto a = mote_app();
        return a && a->settings && a->settings().behold_lyd;
    };
    s.enqueue_meeting = [](const std::string& id) { mote::jobb::enqueue(id); };
    s.wake_waiting = [](std::string_view reason) {
        if (auto a = mote_app()) mote::jobb::wake_waiting_now(*a, std::string(reason));
    };
}

}  // namespace app
