#include "app/sorvi_services.h"

#include <filesystem>
#include <limits>
#include <thread>

#include "app/input_layer.h"
#include "app/latency_links.h"
#include "app/mote_app.h"
#include "platform/base/thread.h"
#include "sorvi/mote/jobb.h"
#include "app/product_service.h"
#include "platform/base/lifetime.h"
#include "platform/system/bundle.h"
#include "app_identity.h"
#include "command_frame/services.h"
#include "main_window.h"
#include "notices/notices.h"
#include "managers/history/manager.h"
#include "managers/model/manager.h"
#include "managers/model/pin.h"
#include "platform/system/environment.h"
#include "managers/transcription/app_kind.h"
#include "managers/transcription/run_plan.h"
#include "managers/transcription/transcription_manager.h"
#include "platform/base/log.h"
#include "platform/base/runtime.h"
#include "platform/credentials/credential_store.h"
#include "portable/portable.h"
#include "settings/store.h"
#include "sorvi/dict_store/entries.h"
#include "sorvi/dict_store/shared.h"
#include "sorvi/dict_store/start.h"
#include "sorvi/eier/delete_owner.h"
#include "sorvi/latency/latency.h"
#include "sorvi/mote/chat/chat.h"
#include "sorvi/mote/chat/meeting_search.h"
#include "sorvi/kalender/kalender.h"
#include "sorvi/kalender/stand_in.h"
#include "sorvi/konto/browser.h"
#include "sorvi/mcp/endring.h"
#include "sorvi/mcp/synk.h"
#include "sorvi/mcp/team.h"
#include "sorvi/mcp/tjeneste.h"
#include "sorvi/mote/eier_moter.h"
#include "sorvi/mote/mote.h"
#include "sorvi/notat/notat.h"
#include "sorvi/models/models.h"
#include "sorvi/mote/kommandoer.h"
#include "sorvi/mote/privat.h"
#include "tray/tray.h"
#include "sorvi/notat/commands.h"
#include "sorvi/polish/model/download.h"
#include "sorvi/polish/model/model.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "sorvi/polish/polish.h"
#include "sorvi/sky/klient.h"
#include "sorvi/sky/sky.h"
#include "sorvi/text/cloud_pass.h"

namespace app {

namespace {

using command_frame::Answer;
using command_frame::Json;

template <class T>
std::shared_ptr<T> unowned(T& t) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &t);
}

template <class T>
Answer reply(const std::expected<T, std::string>& r) {
    if (!r) return command_frame::fail(Json(r.error()));
    return command_frame::value(*r);
}

std::string text_arg(const Json& args, const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The Notes window's commands over this run's notes handle.
class NotesCommands final : public sorvi::notat::NotesService {
public:
    explicit NotesCommands(sorvi::notat::synk::SynkApp app) : app_(std::move(app)) {}

    Answer run(std::string_view command, const Json& args, const std::string&) override {
        namespace n = sorvi::notat;
        if (command == "sorvi_notat_liste") return reply(n::sorvi_notat_liste(app_));
        if (command == "sorvi_notat_ny") return reply(n::sorvi_notat_ny(app_));
        if (command == "sorvi_notat_lagre")
            return reply(n::sorvi_notat_lagre(app_, text_arg(args, "id"), text_arg(args, "tekst")));
        if (command == "sorvi_notat_hent") return reply(n::sorvi_notat_hent(app_, text_arg(args, "id")));
        if (command == "sorvi_notat_slett") return reply(n::sorvi_notat_slett(app_, text_arg(args, "id")));
        if (command == "sorvi_notat_angre") {
            auto it = args.find("notat");
            auto notat = strict_json::read<n::Notat>(it != args.end() ? *it : Json());
            if (!notat)
                return command_frame::fail(
                    Json(command_frame::invalid_args(command, "notat", notat.error().to_string())));
            return reply(n::sorvi_notat_angre(app_, *notat));
        }
        if (command == "sorvi_notat_dikter") {
            n::sorvi_notat_dikter();
            return command_frame::null_reply();
        }
        if (command == "sorvi_notat_synk_status") return command_frame::value(n::sorvi_notat_synk_status(app_));
        if (command == "sorvi_notat_sett_synk") {
            auto it = args.find("pa");
            return command_frame::value(n::sorvi_notat_sett_synk(app_, it != args.end() && it->is_boolean() && it->get<bool>()));
        }
        if (command == "sorvi_notat_synk") return command_frame::value(n::sorvi_notat_synk(app_));
        return command_frame::fail(Json(command_frame::unknown_command_text(command)));
    }

private:
    sorvi::notat::synk::SynkApp app_;
};

// «Sky»'s status for the settings page.
class CloudCommands final : public sorvi::sky::CloudService {
public:
    explicit CloudCommands(sorvi::sky::SkyApp app) : app_(std::move(app)) {}

    Answer run(std::string_view command, const Json&, const std::string&) override {
        if (command == "sorvi_sky_status") return command_frame::value(sorvi::sky::sorvi_sky_status(app_));
        return command_frame::fail(Json(command_frame::unknown_command_text(command)));
    }

private:
    sorvi::sky::SkyApp app_;
};

// The meeting search and the meeting chat.
class MeetingSearchCommands final : public sorvi::mote::MeetingSearchService {
public:
    explicit MeetingSearchCommands(sorvi::mote::chat::ChatApp app) : app_(std::move(app)) {}

    Answer run(std::string_view command, const Json& args, const std::string&) override {
        namespace chat = sorvi::mote::chat;
        if (command == "sorvi_mote_sok") return command_frame::value(chat::sorvi_mote_sok(app_, text_arg(args, "sporring")));
        if (command == "sorvi_mote_chat") {
            auto it = args.find("historikk");
            auto turns = strict_json::read<std::vector<chat::ChatTur>>(it != args.end() ? *it : Json());
            if (!turns)
                return command_frame::fail(Json(command_frame::invalid_args(command, "historikk", turns.error().to_string())));
            auto svar = chat::sorvi_mote_chat(app_, text_arg(args, "sporsmal"), *turns);
            if (!svar) return command_frame::fail(Json(svar.error()));
            return command_frame::value(*svar);
        }
        return command_frame::fail(Json(command_frame::unknown_command_text(command)));
    }

private:
    sorvi::mote::chat::ChatApp app_;
};
// This executable's own path, as registered with assistants.
std::expected<std::filesystem::path, std::string> own_exe_path() {
    auto p = sorvi::flytt::exe_path_for_registration(platform::system::system_bundles());
    if (!p) return std::unexpected(p.error());
    return std::filesystem::path(*p);
}

sorvi::mcp::team::TeamApp team_app(Shell& shell) {
    sorvi::mcp::team::TeamApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    a.owner = [] { return current_owner(); };
    a.access_token = []() -> std::optional<std::string> {
        auto k = sorvi::konto::konto();
        if (!k) return std::nullopt;
        return k->access_token_for_sky(std::nullopt).get();
    };
    if (auto k = sorvi::konto::konto())
        a.backend = {k->backend().config().project_url, k->backend().config().publishable_key};
    a.emitter = unowned(shell.events());
    a.now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   platform::default_clock()->system_now().time_since_epoch())
            .count();
    };
    a.nudge = sorvi::mcp::synk::nudge;
    return a;
}

// The minutes sync's view of this run, set once the shell exists.
std::mutex g_sync_app_mu;
std::optional<sorvi::mcp::synk::SyncApp> g_sync_app;

sorvi::mcp::synk::SyncApp sync_app(Shell& shell) {
    sorvi::mcp::synk::SyncApp a;
    a.team = team_app(shell);
    a.fresh_access_token = [] {
        if (auto k = sorvi::konto::konto()) k->fresh_access_token();
    };
    a.account = []() -> std::optional<sorvi::mcp::synk::Account> {
        auto k = sorvi::konto::konto();
        if (!k) return std::nullopt;
        k->ensure_loaded(k->now());
        auto o = k->owner();
        if (!o || o->user_id.empty() || !o->access_token) return std::nullopt;
        return sorvi::mcp::synk::Account{*o->access_token, o->user_id};
    };
    return a;
}

sorvi::mcp::McpApp mcp_app() {
    sorvi::mcp::McpApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    a.exe_path = own_exe_path;
    a.owner = [] { return current_owner(); };
    a.claude_desktop_config = [] { return sorvi::mcp::claude_desktop_config_path(); };
    a.url = VOKRA_CONNECTOR_URL;
    return a;
}

// The meetings waiting for `reason` ("konto", "nett") go back into the queue.
void resume_waiting_meetings(const std::string& reason) {
    if (auto a = mote_app()) sorvi::mote::jobb::wake_waiting(*a, reason);
}

settings::AppSettings settings_of(const std::shared_ptr<settings::SettingsHost>& host) {
    return host ? settings::get_settings(*host) : settings::AppSettings{};
}

// The calendar of this process, over the account's keyring, events, opener
// and window.
std::shared_ptr<sorvi::kalender::Kalender> calendar_of(const sorvi::konto::Konto& k) {
    static std::once_flag once;
    static std::shared_ptr<sorvi::kalender::Kalender> calendar;
    std::call_once(once, [&] {
        const auto& kd = k.deps();
        sorvi::kalender::KalenderDeps d;
        d.store = std::make_shared<sorvi::konto::store::KeychainItem>(
            kd.credentials, std::string(vokra::kAppIdentifier), std::string(sorvi::kalender::kItemAccount),
            std::string(sorvi::kalender::kItemLabel));
        d.klienter = sorvi::kalender::built_in_clients();
        // The test build of the program connects to stand-in providers.
        if (auto s = sorvi::kalender::stand_in_of_this_build()) {
            d.klienter = std::move(s->clients);
            d.http = std::move(s->http);
        }
        d.emitter = kd.emitter;
        d.opener = kd.opener;
        d.show_main_window = kd.show_main_window;
        auto language = kd.app_language;
        d.norwegian_pages = [language] { return language && sorvi::konto::wants_norwegian(language()); };
        calendar = sorvi::kalender::Kalender::create(std::move(d));
    });
    return calendar;
}

void start_calendar(Shell& shell, const sorvi::konto::Konto& k) {
    shell.state().manage<sorvi::kalender::CalendarService>(sorvi::kalender::make_calendar_service(calendar_of(k)));
}

}  // namespace

std::shared_ptr<sorvi::konto::Konto> start_account(Shell& shell) {
    auto k = sorvi::konto::konto();
    if (!k) {
        auto host = shell.state().try_get<settings::SettingsHost>();
        Shell* s = &shell;
        sorvi::konto::KontoDeps d;
        d.credentials = host ? host->credentials : nullptr;
        if (!d.credentials) d.credentials = std::make_shared<platform::credentials::MemoryCredentialStore>();
        d.service = std::string(vokra::kAppIdentifier);
        d.emitter = unowned(shell.events());
        d.opener = unowned(shell.opener());
        d.show_main_window = [s] { s->main_thread().post([s] { ::show_main_window(*s); }); };
        d.app_language = [host] { return settings_of(host).app_language; };
        d.wake_word_lists = [] { (void)sorvi::oppstart::nudge_personal_sync(); };
        // What was made signed out becomes the signed-in account's.
        d.migrate_to_owner = [s] { sorvi::eier::migrate_to_owner(owner_services(*s)); };
        // A sign-in restarts the meetings that waited for the account.
        d.resume_waiting = resume_waiting_meetings;
        // An account deletion removes that owner's dictations, notes and files here.
        d.delete_owner_data = [s](const std::string& owner) {
            sorvi::eier::OwnerStores stores;
            stores.history = s->state().try_get<managers::history::HistoryManager>();
            stores.events = &s->events();
            stores.data_dir = [] { return portable::app_data_dir(); };
            stores.word_list_lock = &sorvi::dict_store::word_list_lock();
            sorvi::eier::delete_owner_data(stores, owner);
        };
        k = sorvi::konto::Konto::create(std::move(d));
        sorvi::konto::install_konto(k);
    }
    shell.state().manage<sorvi::notat::NotesService>(std::make_shared<NotesCommands>(notes_app(shell)));
    shell.state().manage<sorvi::sky::CloudService>(std::make_shared<CloudCommands>(sky_app(shell)));
    shell.state().manage<sorvi::mote::MeetingSearchService>(std::make_shared<MeetingSearchCommands>(chat_app(shell)));
    start_meeting_commands(shell);
    shell.state().manage<sorvi::mcp::ContextServerService>(sorvi::mcp::make_context_service(mcp_app(), team_app(shell)));
    start_calendar(shell, *k);
    {
        std::lock_guard lk(g_sync_app_mu);
        g_sync_app = sync_app(shell);
    }
    return k;
}

std::optional<std::vector<sorvi::mote::Hendelse>> calendar_events() {
    auto k = sorvi::konto::konto();
    if (!k) return std::nullopt;
    auto calendar = calendar_of(*k);
    if (!calendar->status_snapshot().hentet) return std::nullopt;
    std::vector<sorvi::mote::Hendelse> out;
    for (auto& h : calendar->sorvi_kalender_kommende(std::numeric_limits<std::uint32_t>::max()))
        out.push_back({std::move(h.tittel), h.start, h.slutt, std::move(h.deltakere), h.antall_deltakere});
    return out;
}

std::optional<std::string> current_owner() {
    auto k = sorvi::konto::konto();
    if (!k) return std::nullopt;
    k->ensure_loaded(k->now());
    auto o = k->owner();
    if (!o || o->user_id.empty()) return std::nullopt;
    return o->user_id;
}

int cloud_pass_mode(sorvi::sky::Kilde kilde) {
    return kilde == sorvi::sky::Kilde::Horsel ? 1 : kilde == sorvi::sky::Kilde::Tom ? 2 : 0;
}

sorvi::text::PassedText local_cloud_pass(const std::shared_ptr<settings::SettingsHost>& host,
                                         const sorvi::text::CloudText& piece) {
    const auto text = settings_of(host).sorvi.text;
    const auto kind = managers::transcription::current_app_kind();
    sorvi::text::CloudPassContext ctx;
    ctx.options = managers::transcription::clean_options_for(text, kind);
    ctx.text_settings = text;
    ctx.app_kind = kind;
    ctx.polish = [](std::string t, const sorvi_text::pipeline::CleanOptions& o, sorvi::app_context::AppKind k) {
        return polish::polish_text(std::move(t), o, k);
    };
    return sorvi::text::etter_sky_guarded(piece, ctx);
}

sorvi::eier::OwnerServices owner_services(Shell& shell) {
    namespace fs = std::filesystem;
    namespace notat = sorvi::notat;
    using sorvi::eier::Note;
    Shell* s = &shell;
    sorvi::eier::OwnerServices o;
    o.data_dir = []() -> std::optional<fs::path> {
        auto d = portable::app_data_dir();
        return d ? std::optional(*d) : std::nullopt;
    };
    o.signed_in_owner = [] { return current_owner(); };
    sorvi::dict_store::attach_to_owner_migration(o, sorvi::dict_store::process_word_list_app());
    o.lock_notes = [] { return std::unique_lock(notat::NOTES_LOCK); };
    o.list_notes = [](const fs::path& dir) {
        std::vector<Note> out;
        for (const auto& n : notat::list_notes(dir)) {
            auto content = nlohmann::json::parse(notat::note_json(n), nullptr, false);
            if (!content.is_discarded()) out.push_back(Note{n.id, std::move(content)});
        }
        return out;
    };
    o.write_note = [](const fs::path& dir, const Note& n) -> std::expected<void, std::string> {
        auto note = notat::parse_note(n.content.dump());
        if (!note) return std::unexpected("note " + n.id + " is not a valid note");
        return notat::write_note(dir, *note);
    };
    o.delete_note = [](const fs::path& dir, const std::string& id) { return notat::delete_note(dir, id); };
    o.new_note_id = [] { return notat::new_note_id(); };
    o.list_meetings = [] {
        std::vector<std::string> ids;
        if (auto d = portable::app_data_dir())
            for (const auto& m : sorvi::mote::list_meetings(*d)) ids.push_back(m.id);
        return ids;
    };
    o.meeting_dir = [](const std::string& id) -> std::optional<fs::path> {
        auto d = portable::app_data_dir();
        return d ? sorvi::mote::meeting_dir(*d, id) : std::nullopt;
    };
    o.history_connection = [s]() -> std::optional<std::expected<std::shared_ptr<sqlite3>, std::string>> {
        auto h = s->state().try_get<managers::history::HistoryManager>();
        if (!h) return std::nullopt;
        auto c = h->connect();
        if (!c) return std::unexpected(c.error().message);
        auto held = std::make_shared<managers::history::Connection>(std::move(*c));
        return std::shared_ptr<sqlite3>(held, held->get());
    };
    return o;
}

sorvi::notat::synk::SynkApp notes_app(Shell& shell) {
    sorvi::notat::synk::SynkApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    a.konto = sorvi::konto::konto();
    a.emitter = unowned(shell.events());
    return a;
}

sorvi::sky::SkyApp sky_app(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    Shell* s = &shell;
    sorvi::sky::SkyApp a;
    a.sky_settings = [host] { return settings_of(host).sorvi.sky; };
    a.konto = sorvi::konto::konto();
    a.emitter = unowned(shell.events());
    a.tell_card = [s](const std::string& reason) { notices::tell(*s, notices::Event::CloudCard, reason); };
    a.model_loaded = [s] {
        auto tm = s->state().try_get<managers::transcription::TranscriptionManager>();
        return tm && tm->model_is_loaded();
    };
    a.selected_model = [host] { return settings_of(host).selected_model; };
    a.model_path_resolves = [s](const std::string& id) {
        auto models = s->state().try_get<managers::model::ModelManager>();
        return models && models->get_model_path(id).has_value();
    };
    a.etter_sky = [host](const sorvi::sky::TakeAnswer& r, double) {
        auto passed = local_cloud_pass(host, {r.text, r.horsel, cloud_pass_mode(r.kilde)});
        return sorvi::sky::EtterSky{std::move(passed.text), std::move(passed.received), 0, {}};
    };
    a.dictation_words = [] { return sorvi::dict_store::vocabulary_table(); };
    // The cloud reachable again restarts the meetings that waited for the network.
    a.resume_waiting = resume_waiting_meetings;
    // "l1" and "l2" go with the take; the tidier levels send none.
    a.level_value = [host]() -> std::optional<std::string> {
        const auto level = managers::transcription::clean_options_for(settings_of(host).sorvi.text,
                                                                     managers::transcription::current_app_kind())
                               .level;
        if (level == 0) return std::string("l1");
        if (level == 1) return std::string("l2");
        return std::nullopt;
    };
    a.app_kind = [] { return static_cast<int>(managers::transcription::current_app_kind()); };
    a.latency_stamp = [](int point) { mark_latency_stage(sorvi::latency::state(), point); };
    // The audio host of this system grants the microphone.
    a.microphone_permission = [] { return platform::audio::Permission::Granted; };
    a.runtime = &platform::runtime();
    return a;
}

sorvi::mote::chat::ChatApp chat_app(Shell& shell) {
    sorvi::mote::chat::ChatApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    a.sky = sky_app(shell);
    a.identity = []() -> std::optional<sorvi::mote::chat::ChatApp::Identity> {
        auto k = sorvi::konto::konto();
        if (!k) return std::nullopt;
        k->ensure_loaded(k->now());
        auto o = k->owner();
        if (!o || o->user_id.empty()) return std::nullopt;
        return sorvi::mote::chat::ChatApp::Identity{o->user_id, o->access_token};
    };
    a.refresh_token = [](const std::optional<std::string>& rejected) {
        auto k = sorvi::konto::konto();
        if (!k) return;
        if (rejected) (void)k->refresh_for_sky(rejected);
        else k->fresh_access_token();
    };
    a.runtime = &platform::runtime();
    a.meetings_of_owner = [](const std::filesystem::path& data, const sorvi::mote::chat::Owner& owner) {
        return sorvi::mote::meetings_of_owner(data, owner);
    };
    // Colleagues' summaries from the team cache, and its refresh.
    a.team_summaries = [](const std::filesystem::path& data, const sorvi::mote::chat::Owner& owner) {
        std::vector<sorvi::mote::chat::TeamReferat> out;
        const auto points = [](const std::vector<sorvi::mcp::team::TeamPunkt>& in) {
            std::vector<sorvi::mote::chat::TeamPunkt> p;
            for (const auto& t : in) p.push_back({t.tekst, t.hvem, t.frist});
            return p;
        };
        for (const auto& r : sorvi::mcp::team::TeamCache::load(data, owner).referater)
            out.push_back({r.id, r.forfatter, r.tittel, r.startet, r.deltakere, r.sammendrag, points(r.beslutninger),
                           points(r.oppgaver), points(r.hovedpunkter)});
        return out;
    };
    Shell* s = &shell;
    a.team_refresh = [s](std::function<void()> done) {
        platform::lifetime::spawn_work("team-refresh", [app = team_app(*s), done = std::move(done)] {
            (void)sorvi::mcp::team::refresh(app);
            if (done) done();
        });
    };
    return a;
}

sorvi::mote::MoteApp meeting_app(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    sorvi::mote::MoteApp a;
    a.data_dir = [] { return portable::app_data_dir(); };
    a.emitter = unowned(shell.events());
    a.settings = [host] {
        const auto s = settings_of(host);
        sorvi::mote::MoteStartSettings m;
        m.behold_lyd = s.sorvi.mote.behold_lyd;
        m.andre_talere = s.sorvi.mote.andre_talere;
        m.app_language = s.app_language;
        m.selected_microphone = s.selected_microphone;
        return m;
    };
    a.signed_in_owner = [] { return current_owner(); };
    return a;
}

namespace {

// The meeting commands over the process's one meeting handle, looked up at
// each call: the commands are registered before the start-up makes it.
class ProgramMeetings final : public sorvi::mote::MeetingService {
public:
    ProgramMeetings(Shell& shell, sorvi::mote::MeetingHooks hooks) : shell_(shell), hooks_(std::move(hooks)) {}
    command_frame::Answer run(std::string_view command, const Json& args, const std::string& window) override {
        auto made = mote_app();
        sorvi::mote::MeetingCommands service({made ? *made : meeting_app(shell_), hooks_});
        return service.run(command, args, window);
    }

private:
    Shell& shell_;
    sorvi::mote::MeetingHooks hooks_;
};

}  // namespace

void start_meeting_commands(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    Shell* s = &shell;
    sorvi::mote::MeetingHooks hooks;
    hooks.owner = [] { return current_owner(); };
    hooks.sync_tray = [s] { tray::sync_tray(*s); };
    hooks.show_main_window = [s] { s->main_thread().post([s] { ::show_main_window(*s); }); };
    hooks.page.app_language = [host] { return settings_of(host).app_language; };
    hooks.model_info = [s](std::string_view id) -> std::optional<managers::model::ModelInfo> {
        auto models = s->state().try_get<managers::model::ModelManager>();
        if (!models) return std::nullopt;
        return models->get_model_info(id);
    };
    // The page's edits of a meeting go through the context server's change.
    hooks.update = [s](std::string_view id, const Json& change) -> std::expected<sorvi::mote::MoteMeta, std::string> {
        auto endring = strict_json::read<sorvi::mcp::MoteEndring>(change);
        if (!endring) return std::unexpected(std::string("ugyldig"));
        sorvi::mcp::EndringApp e;
        e.data_dir = [] { return portable::app_data_dir(); };
        e.owner = [] { return current_owner(); };
        e.emitter = unowned(s->events());
        e.sync_tray = [s] { tray::sync_tray(*s); };
        e.nudge = sorvi::mcp::synk::nudge;
        return sorvi::mcp::update_meeting(e, id, *endring);
    };
    shell.state().manage<sorvi::mote::MeetingService>(std::make_shared<ProgramMeetings>(shell, std::move(hooks)));
}

polish::PolishHost polish_host(Shell& shell) {
    auto host = shell.state().try_get<settings::SettingsHost>();
    Shell* s = &shell;
    polish::PolishHost h;
    h.settings = [host]() -> std::optional<settings::AppSettings> {
        if (!host) return std::nullopt;
        return settings::get_settings(*host);
    };
    h.app_data_dir = [] { return portable::app_data_dir(); };
    h.memory_gib = [] { return sorvi::models::memory_gib(); };
    h.hub_base = managers::model::hub_endpoint(platform::system::process_environment(),
                                               managers::model::build_addresses().hub_base);
    if (auto folder = platform::system::process_environment().get(polish::model::kSourceFolderVariable);
        folder && !folder->empty())
        h.source_folder = std::filesystem::path(*folder);
    h.emit = [s](std::string_view name, const nlohmann::json& payload) { s->events().emit(name, payload); };
    h.listen = [s](std::string name, std::function<void(const nlohmann::json&)> fn) -> std::function<void()> {
        auto id = s->events().listen_json(std::move(name), std::move(fn));
        return [s, id] { s->events().unlisten(id); };
    };
    h.free_disk_space = [](const std::filesystem::path& p) -> std::optional<std::uint64_t> {
        std::error_code ec;
        auto info = std::filesystem::space(p, ec);
        if (ec) return std::nullopt;
        return static_cast<std::uint64_t>(info.available);
    };
    h.spawn_task = [](std::function<void()> fn) { platform::runtime().spawn(std::move(fn), "polish task panicked"); };
    h.vocabulary = [] { return sorvi::dict_store::vocabulary_table(); };
    h.polish_vocabulary = [] { return sorvi::dict_store::polish_vocabulary_table(); };
    h.key_up_instant = [] { return sorvi::latency::state().active_key_up(); };
    h.mark_latency_stage = [](int stage) { mark_latency_stage(sorvi::latency::state(), stage); };
    // The warm-up prompt is the one the dictation's text options give.
    h.keep_spoken_forms = [host] {
        const auto text = settings_of(host).sorvi.text;
        return managers::transcription::clean_options_for(text, managers::transcription::current_app_kind())
                   .spoken_bokmal_forms != 0;
    };
    // The second hearing's speech model, through the model catalogue.
    h.hearing_model = [s]() -> std::optional<polish::HearingModelInfo> {
        auto models = s->state().try_get<managers::model::ModelManager>();
        if (!models) return std::nullopt;
        auto m = models->get_model_info(polish::model::kHearingModelId);
        if (!m) return std::nullopt;
        return polish::HearingModelInfo{m->size_mb, m->is_downloaded, m->is_downloading};
    };
    h.download_hearing_model = [s]() -> std::expected<void, std::string> {
        auto models = s->state().try_get<managers::model::ModelManager>();
        if (!models) return std::unexpected(std::string("Model manager not initialized"));
        auto r = models->download_model(polish::model::kHearingModelId);
        if (!r) return std::unexpected(r.error().text);
        return {};
    };
    return h;
}

sorvi::oppstart::ProductServices product_services() {
    auto s = sorvi::oppstart::stand_in_product_services();
    s.start_guards = start_input_guards;
    wire_meetings(s);
    s.set_polish_app = [](Shell& shell) { polish::set_host(polish_host(shell)); };
    s.log_polish_state = [] { polish::tilstand::status(polish::model::current_settings()); };
    s.spawn_polish_startup = [](Shell&) { polish::tilstand::spawn_startup_task(); };
    s.spawn_account_background = [](Shell& shell) { start_account(shell)->spawn_background(); };
    s.account_signed_in = [] { return current_owner().has_value(); };
    s.harden_private_files = [](const std::filesystem::path& data, bool tighten) {
        sorvi::mote::privat::harden_private_files(data, tighten);
    };
    // One cycle of "vokra-synk": the minutes pass, then the team refresh.
    s.meeting_notes_sync = [] {
        std::optional<sorvi::mcp::synk::SyncApp> app;
        {
            std::lock_guard lk(g_sync_app_mu);
            app = g_sync_app;
        }
        if (app) sorvi::mcp::synk::cycle(*app);
    };
    s.claude_desktop_config_path = [] { return sorvi::mcp::claude_desktop_config_path().value_or(std::filesystem::path()); };
    s.refresh_claude_entry = [](const std::filesystem::path& file, const std::filesystem::path& exe,
                                const std::string& name)
        -> std::expected<sorvi::oppstart::RefreshOutcome, sorvi::oppstart::RefreshError> {
        auto r = sorvi::mcp::refresh_claude_entry(file, name, exe);
        if (!r) return std::unexpected(sorvi::oppstart::RefreshError{r.error(), r.error() == "changed"});
        return *r == sorvi::mcp::Edit::written ? sorvi::oppstart::RefreshOutcome::updated
                                               : sorvi::oppstart::RefreshOutcome::unchanged;
    };
    // The update checker: its commands, the tray's update items, the loop.
    s.spawn_update_checker = [](Shell& shell) {
        auto checker = start_product_service(shell);
        try {
            platform::spawn_named("sorvi-oppdatering", [checker] {
                keep_install_entry();
                checker->run();
            }).detach();
        } catch (const std::system_error& e) {
            platform::log::error("orvik_app_lib::sorvi::oppdatering", "oppdatering: the checker did not start: {}",
                                 e.what());
        }
    };
    s.update_check_now = [](Shell& shell) { (void)start_product_service(shell)->check_and_install(true); };
    s.exe_path_for_registration = own_exe_path;
    // The calendar's background task, once per process.
    s.spawn_calendar_refresh = [](Shell& shell) {
        auto k = start_account(shell);
        static std::once_flag spawned;
        std::call_once(spawned, [&] {
            try {
                calendar_of(*k)->spawn_refresh().detach();
            } catch (const std::system_error& e) {
                platform::log::error("orvik_app_lib::sorvi::kalender", "kalender: the task did not start: {}", e.what());
            }
        });
    };
    s.spawn_notes_sync = [](Shell& shell) {
        start_account(shell);
        try {
            (void)sorvi::notat::synk::spawn_sync_thread(notes_app(shell));
        } catch (const std::system_error& e) {
            platform::log::error("orvik_app_lib::sorvi::notat", "Notes sync: the thread did not start: {}", e.what());
        }
    };
    return s;
}

}  // namespace app
