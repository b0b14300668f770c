#include "app/sorvi_services.h"

#include <filesystem>
#include <thread>

#include "app/input_layer.h"
#include "app/latency_links.h"
#include "app_identity.h"
#include "commands/services.h"
#include "main_window.h"
#include "managers/history/manager.h"
#include "managers/model/manager.h"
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
#include "sorvi/mote/mote.h"
#include "sorvi/notat/notat.h"
#include "sorvi/models/models.h"
#include "sorvi/notat/commands.h"
#include "sorvi/polish/model/model.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "sorvi/polish/polish.h"
#include "sorvi/sky/klient.h"
#include "sorvi/sky/sky.h"
#include "sorvi/text/cloud_pass.h"

namespace app {

namespace {

using commands::Answer;
using commands::Json;

template <class T>
std::shared_ptr<T> unowned(T& t) {
    return std::shared_ptr<T>(std::shared_ptr<void>(), &t);
}

template <class T>
Answer reply(const std::expected<T, std::string>& r) {
    if (!r) return commands::fail(Json(r.error()));
    return commands::value(*r);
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
                return commands::fail(
                    Json(commands::invalid_args(command, "notat", notat.error().to_string())));
            return reply(n::sorvi_notat_angre(app_, *notat));
        }
        if (command == "sorvi_notat_dikter") {
            n::sorvi_notat_dikter();
            return commands::null_reply();
        }
        if (command == "sorvi_notat_synk_status") return commands::value(n::sorvi_notat_synk_status(app_));
        if (command == "sorvi_notat_sett_synk") {
            auto it = args.find("pa");
            return commands::value(n::sorvi_notat_sett_synk(app_, it != args.end() && it->is_boolean() && it->get<bool>()));
        }
        if (command == "sorvi_notat_synk") return commands::value(n::sorvi_notat_synk(app_));
        return commands::fail(Json(commands::unknown_command_text(command)));
    }

private:
    sorvi::notat::synk::SynkApp app_;
};

// «Sky»'s status for the settings page.
class CloudCommands final : public sorvi::sky::CloudService {
public:
    explicit CloudCommands(sorvi::sky::SkyApp app) : app_(std::move(app)) {}

    Answer run(std::string_view command, const Json&, const std::string&) override {
        if (command == "sorvi_sky_status") return commands::value(sorvi::sky::sorvi_sky_status(app_));
        return commands::fail(Json(commands::unknown_command_text(command)));
    }

private:
    sorvi::sky::SkyApp app_;
};

settings::AppSettings settings_of(const std::shared_ptr<settings::SettingsHost>& host) {
    return host ? settings::get_settings(*host) : settings::AppSettings{};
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
    return k;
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
    a.show_main_window = [s] { s->main_thread().post([s] { ::show_main_window(*s); }); };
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
    return h;
}

sorvi::oppstart::ProductServices product_services() {
    auto s = sorvi::oppstart::stand_in_product_services();
    s.start_guards = start_input_guards;
    s.set_polish_app = [](Shell& shell) { polish::set_host(polish_host(shell)); };
    s.log_polish_state = [] { polish::tilstand::status(polish::model::current_settings()); };
    s.spawn_polish_startup = [](Shell&) { polish::tilstand::spawn_startup_task(); };
    s.spawn_account_background = [](Shell& shell) { start_account(shell)->spawn_background(); };
    s.account_signed_in = [] { return current_owner().has_value(); };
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
