#include "app/mote_app.h"

#include <mutex>

#include "app/sorvi_services.h"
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

std::mutex g_mu;
std::shared_ptr<const mote::MoteApp> g_app;

settings::AppSettings settings_now(const std::shared_ptr<settings::SettingsHost>& host) {
    return host ? settings::get_settings(*host) : settings::AppSettings{};
}

oppstart::MoteStatus status_of(mote::Steg s) { return static_cast<oppstart::MoteStatus>(s); }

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

std::optional<fs::path> data_of(const mote::MoteApp& a) {
    auto d = mote::data_dir(a);
    return d ? std::optional<fs::path>(*d) : std::nullopt;
}

mote::MoteApp make(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    Shell* s = &shell;
    auto sky = std::make_shared<sorvi::sky::SkyApp>(sky_app(shell));
    mote::MoteApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    a.emitter = std::shared_ptr<platform::shell::EventEmitter>(std::shared_ptr<void>(), &shell.events());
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
    hooks->app_settings = [host]() -> std::optional<settings::AppSettings> {
        if (!host) return std::nullopt;
        return settings::get_settings(*host);
    };
    hooks->dictating = [s] { return tray::phase(*s) != tray::TrayPhase::Idle; };
    hooks->run_worker = [s](managers::transcription::meeting::MeetingAudio audio, std::uint64_t total,
                            managers::transcription::meeting::MeetingHooks& h)
        -> std::optional<managers::transcription::meeting::MeetingOutcome> {
        auto tm = s->state().try_get<managers::transcription::TranscriptionManager>();
        if (!tm) return std::nullopt;
        return managers::transcription::meeting::run_meeting_worker(*tm, std::move(audio), total, h);
    };
    hooks->sky_client = [sky](bool refresh) -> std::expected<sorvi::sky::SkyKlient, sorvi::sky::SkyFeil> {
        auto k = sky->konto;
        if (!k) return std::unexpected(sorvi::sky::SkyFeil::of(sorvi::sky::SkyFeil::Kind::IngenKonto));
        std::optional<std::string> token;
        if (refresh) {
            token = k->refresh_for_sky(k->access_token(k->now()));
        } else {
            k->fresh_access_token();
            token = k->access_token(k->now());
        }
        return sorvi::sky::SkyKlient::create(*sky, token);
    };
    hooks->sky_word_list = [host] { return sorvi::sky::ordliste_header(settings_now(host).custom_words); };
    hooks->nudge = [] { (void)oppstart::nudge_meeting_sync(); };
    a.sky_in_use = [a_hooks = hooks, sky] {
        return current_owner().has_value() &&
               (a_hooks->sky_switch().value_or(!sorvi::sky::lokal_klar(*sky)));
    };
    a.jobb = hooks;
    return a;
}

}  // namespace

std::shared_ptr<const mote::MoteApp> start_meetings(Shell& shell) {
    std::lock_guard lk(g_mu);
    if (!g_app) g_app = std::make_shared<const mote::MoteApp>(make(shell));
    return g_app;
}

std::shared_ptr<const mote::MoteApp> mote_app() {
    std::lock_guard lk(g_mu);
    return g_app;
}

void wire_meetings(oppstart::ProductServices& s) {
    s.set_meetings_app = [](Shell& shell) { (void)start_meetings(shell); };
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
        r.lyd_slettet = meta->lyd_slettet;
    };
    s.update_meta = [](const oppstart::MoteRecord& r) {
        auto a = mote_app();
        auto data = a ? data_of(*a) : std::nullopt;
        auto dir = data ? mote::meeting_dir(*data, r.id) : std::nullopt;
        auto meta = dir ? mote::lagring::read_meta(*dir) : std::nullopt;
        if (!meta) return;
        if (status_of(meta->status.steg) != r.status) {
            meta->status = {};
            meta->status.steg = static_cast<mote::Steg>(r.status);
            meta->status.feil = r.feil;
        }
        meta->varighet_s = r.varighet_s;
        meta->lyd_slettet = r.lyd_slettet;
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
