// The arms of the 241 commands, in the order of the handler's list. Each row
// names the command, whether it runs as a task, its parameters in declared
// order and its body: the bodies of the settings family, the paths, folders,
// log level and onboarding, the model unload and machine tier, and the
// handler's own three are here; every other row routes to its owner.
#include <chrono>
#include <fmt/format.h>

#include "apple_intelligence/apple_intelligence.h"
#include "clipboard/clipboard.h"
#include "managers/audio/commands.h"
#include "command_frame/handler.h"
#include "managers/history/commands.h"
#include "commands/input_commands.h"
#include "managers/model/commands.h"
#include "command_frame/services.h"
#include "app_hooks/hooks.h"
#include "input/app.h"
#include "llm_client/llm_client.h"
#include "logging/logging.h"
#include "main_window.h"
#include "managers/history/manager.h"
#include "managers/model/manager.h"
#include "managers/transcription/commands.h"
#include "managers/transcription/transcription_manager.h"
#include "managers/transcription_jobs/job_queue.h"
#include "overlay/overlay.h"
#include "platform/base/log.h"
#include "sorvi/konto/text.h"
#include "user_errors/user_errors.h"
#include "utils/text.h"
#include "platform/shell/opener.h"
#include "platform/system/power.h"
#include "portable/portable.h"
#include "secure_input/secure_input.h"
#include "settings/commands.h"
#include "settings/store.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"
#include "sorvi/konto/browser.h"
#include "sorvi/konto/email.h"
#include "sorvi/konto/konto.h"
#include "sorvi/konto/sign_out.h"
#include "sorvi/latency/latency.h"
#include "sorvi/models/models.h"
#include "sorvi/oppdatering/config.h"
#include "sorvi/polish/commands.h"
#include "sorvi/polish/tilstand/tilstand.h"
#include "sorvi/settings/patch_command.h"
#include "sorvi/text_settings/commands.h"
#include "actions/cancel.h"
#include "utils/env_flag.h"

namespace commands {

using command_frame::Answer;
using command_frame::Body;
using command_frame::Call;
using command_frame::Command;
using command_frame::Json;
using command_frame::Param;
using command_frame::Shell;
using command_frame::arg;
using command_frame::check_as;
using command_frame::fail;
using command_frame::from;
using command_frame::later;
using command_frame::null_reply;
using command_frame::object_arg;
using command_frame::opt;
using command_frame::state;
using command_frame::text_reply;
using command_frame::value;

namespace {

using settings::AppSettings;
using settings::SettingsHost;
namespace sk = sorvi::konto;

// The log targets of this table: pick warns under the first, open_folder under the second.
constexpr std::string_view kShortcutTarget = "orvik_app_lib::shortcut";
constexpr std::string_view kCommandsTarget = "orvik_app_lib::commands";

// ---- parameters shared by many rows -----------------------------------

Param settings_state() { return state<SettingsHost>("settings"); }
// Keys, type names and command names travel as string_view, and the table lasts as long as the
// program, so pass string literals and not text built at run time.
Param text(std::string_view key) { return arg<std::string>(key, "string"); }
Param flag(std::string_view key) { return arg<bool>(key, "bool"); }
// The account object is reached through sk::konto() and not through the managed state, so the
// check ignores its argument and tests that pointer. A row whose body calls konto() must list this
// parameter.
Param konto_state() {
    return Param{Param::Kind::state, "konto", "state", false,
                 [](const platform::shell::ManagedState&) { return sk::konto() != nullptr; }, nullptr};
}
// Any JSON value: the owner reads it.
strict_json::Status any_value(const Json&) { return {}; }
// The check accepts each JSON value, null included, so a wrong shape shows up in the owner that
// reads it and not at the row.
Param any_arg(std::string_view key, std::string_view type) {
    return Param{Param::Kind::arg, key, type, false, nullptr, &any_value};
}

// `level`: a level name, or 1 (trace) to 5 (error).
strict_json::Status check_level(const Json& v) {
    // Whole numbers are range-checked here: 3 passes, 0 and 6 get the range error. An unsigned
    // number above the signed 64-bit range turns negative in the conversion and is refused too.
    if (v.is_number_unsigned() || v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n >= 1 && n <= 5) return {};
        return std::unexpected(strict_json::invalid_value(v, "a log level from 1 to 5"));
    }
    // 2.0 counts as a float and is refused, though its value is whole; without this line it would
    // go on to the check for level names.
    if (v.is_number_float()) return std::unexpected(strict_json::invalid_type(v, "a log level"));
    return check_as<settings::LogLevel>(v);
}

// Expects a value that check_level has accepted, since the cast below tests no range.
settings::LogLevel level_of(const Json& v) {
    // The page counts from 1 and the enumeration from 0: 1 becomes 0 (trace) and 5 becomes 4
    // (error). The enumerators of LogLevel must therefore keep that order without gaps.
    if (v.is_number()) return static_cast<settings::LogLevel>(v.get<std::int64_t>() - 1);
    return strict_json::read<settings::LogLevel>(v).value_or(settings::LogLevel::Warn);
}

// ---- settings helpers ---------------------------------------------------

SettingsHost& host(Call& c) { return *c.state<SettingsHost>(); }
// Gives a copy of the settings as they are now. A change saved later does not show in it, so rows
// that act on a new value call this after the save.
AppSettings current(Call& c) { return settings::get_settings(host(c)); }

// The common path of a plain settings change: f edits the settings inside the update, and the
// reply is null or the message of the store's error. f has run by the time change returns, which
// is why the rows' lambdas may capture their locals by reference.
template <class F>
Answer change(Call& c, F&& f) {
    auto r = settings::update_settings(host(c), [&](AppSettings& s) { f(s); });
    if (!r) return fail(r.error().message);
    return null_reply();
}

// Call it after a successful save, so that a listener that reads the settings back finds the new
// value. Switching start hidden on, for example, sends setting start_hidden with value true.
void settings_changed(Call& c, std::string_view setting, Json value) {
    c.shell.events().emit("settings-changed", Json{{"setting", setting}, {"value", std::move(value)}});
}

// Gives null when no hooks are registered, and single hooks may be null as well. Callers therefore
// test both, as in h && h->tray, and the setting stays saved even when nothing is there to act on
// it.
std::shared_ptr<app::AppHooks> hooks(Call& c) { return c.shell.state().try_get<app::AppHooks>(); }

// The boolean family: `enabled` into one field; the setting's event when
// `event` is set.
template <bool AppSettings::*F>
Answer set_flag(Call& c) {
    // Stores the flag and sends no event. A row that must also tell the page or act on the system
    // calls this first and does the rest itself after testing the answer, as
    // change_start_hidden_setting does.
    const bool on = c.get<bool>("enabled");
    return change(c, [on](AppSettings& s) { s.*F = on; });
}

template <std::uint64_t AppSettings::*F>
Answer set_ms(Call& c) {
    const auto ms = c.get<std::uint64_t>("ms");
    return change(c, [ms](AppSettings& s) { s.*F = ms; });
}

// A text given for an enumeration: an accepted name selects its value; any
// other text is logged and the default stored.
template <class E>
E pick(std::string_view text, std::initializer_list<std::pair<std::string_view, E>> accepted, E fallback,
       std::string_view what, std::string_view fallback_name) {
    // Names are compared exactly, letter case included. An unknown name does not fail the command:
    // the theme "blue" is logged, system is stored, and the page gets the same null reply as for
    // an accepted name.
    for (const auto& [name, value] : accepted)
        if (name == text) return value;
    // fallback_name serves the log line alone and is not tied to fallback by the code, so change
    // the two together in the rows.
    platform::log::warn(kShortcutTarget, "Invalid {} {}, defaulting to {}", what, platform::log::quoted(text), fallback_name);
    return fallback;
}

// Updates are locked by the environment flag, or when the update configuration is not the
// product's own. If that second question has no answer, it counts as not own and updates stay
// locked.
bool updates_locked() {
    return utils::env_flag("ORVIK_DISABLE_UPDATER") || !sorvi::oppdatering::config_is_own().value_or(false);
}

// A whole host registered by the caller serves as it is; otherwise the
// follow-up owners are read at each call, so those registered after an
// early call still take part in later ones.
std::shared_ptr<sorvi::settings::PatchHost> patch_host(Call& c) {
    auto& st = c.shell.state();
    if (auto p = st.try_get<sorvi::settings::PatchHost>()) return p;
    // Built anew for this call and not put into the state; storing it would freeze the owners
    // found now and leave out those registered later.
    auto p = std::make_shared<sorvi::settings::PatchHost>();
    // A raw pointer to the host held by the managed state, so the object built here must not
    // outlive that state.
    p->settings = &host(c);
    p->latency = sorvi::latency::settings_switch(sorvi::latency::state());
    // This owner and the next two come from try_get and are null while nothing of their type is
    // registered.
    p->overlay = st.try_get<sorvi::settings::PillOverlay>();
    p->history = st.try_get<sorvi::settings::HistoryManager>();
    p->meetings = st.try_get<sorvi::settings::MeetingStore>();
    p->polish_turned_on = [] { polish::tilstand::download_when_turned_on(); };
    // An address for model files that downloads would refuse is refused when it is set.
    p->refusal = [](const sorvi::settings::SorviSettings& before, const sorvi::settings::SorviSettings& after,
                    std::string_view language) -> std::optional<std::string> {
        const auto& address = after.engine.model_file_host;
        // An unset or empty address passes, and so does one equal to the saved one. A patch that
        // touches other settings is thus not blocked by an address that was stored earlier.
        if (!address || address->empty() || address == before.engine.model_file_host) return std::nullopt;
        if (auto fault = managers::model::file_host_fault(*address))
            return user_errors::file_host_error_text(language, *fault);
        return std::nullopt;
    };
    return p;
}

// The page shows the answer as it is: a line in the window's language with
// where the folder is; the failure's own text is the log's.
Answer open_folder(Call& c, const std::expected<std::filesystem::path, std::string>& dir, std::string_view get_prefix,
                   std::string_view open_prefix, std::string_view below = {}) {
    // Looked up with try_get because the rows that open folders declare no settings parameter.
    // Without a host, the language is that of a default AppSettings, so a failure can still be put
    // into words.
    const auto settings = c.shell.state().try_get<SettingsHost>();
    const std::string language = settings ? settings::get_settings(*settings).app_language : AppSettings{}.app_language;
    if (!dir) {
        platform::log::warn(kCommandsTarget, "{}{}", get_prefix, dir.error());
        // There is no folder to name at this point, so the message is built with an empty path;
        // the failed open further down passes the real one.
        return fail(user_errors::open_folder_error_text(language, {}));
    }
    // below names a folder inside dir: with a data folder /data and below set to recordings,
    // /data/recordings is opened. An empty below opens dir itself.
    auto path = below.empty() ? *dir : *dir / below;
    auto r = c.shell.opener().open_path(path.string());
    if (!r) {
        platform::log::warn(kCommandsTarget, "{}{}", open_prefix, r.error());
        // The path goes to the page as JSON text, which must be valid UTF-8, while a file path may
        // hold other bytes.
        return fail(user_errors::open_folder_error_text(language, utils::to_valid_utf8(path.string())));
    }
    return null_reply();
}

// Unlike open_folder, this hands the page the failure's own text behind the given prefix, and it
// writes nothing to the log.
Answer path_text(const std::expected<std::filesystem::path, std::string>& dir, std::string_view prefix) {
    if (!dir) return fail(std::string(prefix) + dir.error());
    // Converted first because nlohmann's dump throws by default on text that is not valid UTF-8.
    return value(Json(utils::to_valid_utf8(dir->string())));
}

// ---- the post-processing helpers ----------------------------------------

// The provider's index, or the not-found text.
std::expected<std::size_t, std::string> provider_index(const AppSettings& s, const std::string& id) {
    // The first match wins. The index is good for the very list it was found in, so a row that
    // goes on to edit the provider searches inside its change callback and not on a copy made
    // before.
    for (std::size_t i = 0; i < s.post_process_providers.size(); ++i)
        if (s.post_process_providers[i].id == id) return i;
    return std::unexpected(fmt::format("Provider '{}' not found", id));
}

// A settings change that may refuse: `f` gives the error text, and then
// nothing is saved.
template <class F>
Answer change_or_refuse(Call& c, F&& f) {
    // Set inside the callback and read after it, so that the exact reason gets out although the
    // callback itself can return no more than yes or no.
    std::optional<std::string> refused;
    auto r = settings::update_settings_if(host(c), [&](AppSettings& s) {
        // f tests and edits in one pass on the same settings, so nothing can change between the
        // test and the edit. A refusal makes the callback return false, which tells
        // update_settings_if not to save.
        refused = f(s);
        return !refused;
    });
    // Tested before r, so the page gets f's own text no matter what update_settings_if returns for
    // a change that was not saved.
    if (refused) return fail(*refused);
    if (!r) return fail(r.error().message);
    return null_reply();
}

std::string prompt_not_found(const std::string& id) { return fmt::format("Prompt with id '{}' not found", id); }

// ---- owners -------------------------------------------------------------

// The input layer's commands (the shortcut, key and paste owner).
Answer input_arm(Call& c) {
    // One body serves many rows: it finds its function by the name of the row that was called. A
    // row with this body therefore needs an entry of exactly the same name in input_commands().
    auto app = c.state<input::App>();
    const auto& table = input_commands();
    auto it = table.find(std::string(c.command.name));
    if (it == table.end()) return fail("the input layer has no command " + std::string(c.command.name));
    // These two names go to the main thread; the others run right here, on the thread that called
    // the body, and are answered by its return value.
    const bool on_main = c.command.name == "initialize_input_simulator" || c.command.name == "initialize_shortcuts";
    if (!on_main) {
        auto v = it->second(*app, c.inv.args, c.inv.label);
        if (!v) return fail(v.error());
        return value(*v);
    }
    // The posted task may run after this call has ended, so it takes copies of the function, the
    // arguments and the label and shares the App and the responder. It must not touch c.
    auto fn = it->second;
    auto r = c.responder;
    // Two ways of answering that exclude each other: if the post is taken, the task answers
    // through r and this body returns later(); if it is refused, the task will not run and the
    // failure returned here is the answer.
    if (!c.shell.main_thread().post([app, fn, args = c.inv.args, label = c.inv.label, r] {
            auto v = fn(*app, args, label);
            v ? r->resolve(std::move(*v)) : r->reject(v.error());
        }))
        return fail("the main thread has ended");
    return later();
}

// Like input_arm, this goes by the row's name, but the audio layer does its own lookup inside
// invoke.
Answer audio_arm(Call& c) {
    auto env = c.state<audio::AudioCommandEnv>();
    auto r = audio::invoke(*env, c.command.name, c.inv.args);
    // The result has two layers. The outer one is empty when the audio layer does not know the
    // name; the inner one holds the command's value or its error, hence the double dereference at
    // the end.
    if (!r) return fail("the audio layer has no command " + std::string(c.command.name));
    if (!*r) return fail(r->error());
    return value(**r);
}

// Hands the name, the arguments and the label to the service's run, which tells its commands apart
// itself. A new command for an existing service thus needs a row here and a case in that service.
template <class S>
Answer owner(Call& c) {
    return c.state<S>()->run(c.command.name, c.inv.args, c.inv.label);
}

// Used in rows whose body is owner<S>. Keep S the same in both places: the parameter declares the
// state that the body then asks for.
template <class S>
Param service(std::string_view key) {
    return state<S>(key);
}

// History: the argument record of the whole call.
template <class A>
A record(Call& c) {
    // Does not report a fault: arguments that are not an object are read as an empty one, and a
    // failed read gives a default A. The row's parameter list must therefore name the same keys
    // with fitting types, or a mismatch ends up as default values in the command.
    return strict_json::read<A>(c.inv.args.is_object() ? c.inv.args : Json::object()).value_or(A{});
}

template <class T>
Answer from_result(const std::expected<T, std::string>& r) {
    if (!r) return fail(r.error());
    // Chosen at compile time, since a result of void has no value to put into the reply; success
    // is then answered with null.
    if constexpr (std::is_void_v<T>) return null_reply();
    else return value(*r);
}

Answer model_result(const models::CommandResult& r) {
    if (!r) return fail(r.error());
    return value(*r);
}

// Gives the model commands the view of the transcription manager they take. The rows write
// *model_ops(c) inside the call, and that temporary lives until the end of the full expression, so
// it covers the whole command.
std::shared_ptr<models::TranscriptionManagerOps> model_ops(Call& c) {
    return managers::transcription::model_command_ops(c.state<managers::transcription::TranscriptionManager>());
}

// Account results: the record, or the error's code.
template <class T>
Answer account(const std::expected<T, sk::AuthError>& r) {
    // The page gets the name of the enumerator and must turn it into words itself. Renaming an
    // AuthError value therefore changes what the page receives.
    if (!r) return fail(std::string(strict_json::enum_name(r.error())));
    if constexpr (std::is_void_v<T>) return null_reply();
    else return value(*r);
}

// Dereferences without a test: the row must list konto_state(), whose check is that this pointer
// is not null.
sk::Konto& konto() { return *sk::konto(); }

// For overlay functions that return nothing: null tells the page that the function has returned,
// not what it did.
Answer pill(Call& c, void (*fn)(Shell&)) {
    fn(c.shell);
    return null_reply();
}
// key must be the name of a flag declared in the same row, since the value is read from the call's
// arguments by that name.
Answer pill_flag(Call& c, std::string_view key, void (*fn)(Shell&, bool)) {
    fn(c.shell, c.get<bool>(key));
    return null_reply();
}

// ---- rows ---------------------------------------------------------------

Command sync(std::string_view name, std::vector<Param> params, Body body) {
    // sync and task differ in the second field alone, which marks a row as a task. The body is the
    // same kind of function in both, so a command can change sides by changing the maker's name.
    return Command{name, false, std::move(params), body, false};
}
Command task(std::string_view name, std::vector<Param> params, Body body) {
    return Command{name, true, std::move(params), body, false};
}
// A command the start-up answers before its managers exist.
Command before_setup(Command c) {
    c.before_setup = true;
    return c;
}

using TM = managers::transcription::TranscriptionManager;
using MM = managers::model::ModelManager;
using HM = managers::history::HistoryManager;
using JQ = managers::transcription_jobs::JobQueue;
using Words = sorvi::ordliste::WordListService;
using Notes = sorvi::notat::NotesService;
using Meetings = sorvi::mote::MeetingService;
using Search = sorvi::mote::MeetingSearchService;
using Mcp = sorvi::mcp::ContextServerService;
using Product = sorvi::tjenester::ProductService;
using Calendar = sorvi::kalender::CalendarService;
using Latency = sorvi::latency::LatencyService;
using Cloud = sorvi::sky::CloudService;

// The next load reads the new device settings and tries the GPU again.
void engine_settings_changed(Call& c, const std::string& reason) {
    // Call it after the new device setting is saved: a load that sees the request reads the
    // settings, and would otherwise still find the old ones.
    auto m = c.state<TM>();
    // A request and not a reload: the model in use is left alone here. The release order makes
    // what was written before it visible to a thread that reads the flag with acquire.
    m->reload_requested.store(true, std::memory_order_release);
    // All three engines are visited, because each may carry its own mark that the GPU is
    // unavailable. The cast leaves out an engine that is not a SupervisorEngine, since only that
    // type is asked for a supervisor here.
    for (auto* e : {&m->engine(), &m->marks_engine(), &m->hearing_engine()})
        if (auto* s = dynamic_cast<managers::transcription::SupervisorEngine*>(e)) s->supervisor()->state()->clear_gpu_unavailable(reason);
}

// This group makes parameters that come from the managed state and not from the page. The type
// selects the object and must be the one the body asks for with c.state.
Param inp() { return state<input::App>("app"); }
Param aud() { return state<audio::AudioCommandEnv>("audioRecordingManager"); }
Param tm() { return state<TM>("transcriptionManager"); }
Param mm() { return state<MM>("modelManager"); }
Param hm() { return state<HM>("historyManager"); }
Param jq() { return state<JQ>("transcriptionJobQueue"); }

Param mote() { return service<Meetings>("moter"); }
Param product() { return service<Product>("tjenester"); }
Param cal() { return service<Calendar>("kalender"); }

// Shortcut bindings, feedback sound, theme and start-up settings.
void add_binding_and_startup_settings(std::vector<Command>& t) {
    // The input layer owns the bindings, so these rows declare the App in place of the settings
    // host, and input_arm passes the whole call on.
    t.push_back(sync("change_binding", {inp(), text("id"), text("binding")}, input_arm));
    t.push_back(sync("reset_binding", {inp(), text("id")}, input_arm));
    t.push_back(sync("change_shortcut_activation_setting",
                     {settings_state(), arg<settings::ShortcutActivation>("activation", "ShortcutActivation")},
                     [](Call& c) {
                         // Declared with its enumeration type, unlike the sound theme and the
                         // theme below, which come as plain text and fall back to a default
                         // through pick.
                         auto a = c.get<settings::ShortcutActivation>("activation");
                         return change(c, [a](AppSettings& s) { s.shortcut_activation = a; });
                     }));
    t.push_back(sync("change_hold_threshold_ms_setting", {settings_state(), arg<std::uint64_t>("ms", "u64")},
                     set_ms<&AppSettings::hold_threshold_ms>));
    t.push_back(sync("change_audio_feedback_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::audio_feedback>));
    t.push_back(sync("change_audio_feedback_volume_setting", {settings_state(), arg<float>("volume", "f32")},
                     [](Call& c) {
                         const float v = c.get<float>("volume");
                         return change(c, [v](AppSettings& s) { s.audio_feedback_volume = v; });
                     }));
    t.push_back(sync("change_sound_theme_setting", {settings_state(), text("theme")}, [](Call& c) {
        using settings::SoundTheme;
        // custom is an ordinary accepted name here; whether custom sounds exist is not looked at
        // when the choice is stored.
        const auto v = pick(c.get<std::string>("theme"),
                            {{"marimba", SoundTheme::Marimba}, {"pop", SoundTheme::Pop}, {"custom", SoundTheme::Custom},
                             {"dav", SoundTheme::Dav}},
                            SoundTheme::Marimba, "sound theme", "marimba");
        return change(c, [v](AppSettings& s) { s.sound_theme = v; });
    }));
    t.push_back(sync("change_theme_setting", {settings_state(), text("theme")}, [](Call& c) {
        using settings::Theme;
        const auto v = pick(c.get<std::string>("theme"),
                            {{"system", Theme::System}, {"light", Theme::Light}, {"dark", Theme::Dark}}, Theme::System,
                            "theme", "system");
        auto r = change(c, [v](AppSettings& s) { s.theme = v; });
        // A failed save ends the command before the window and the page are touched, so neither
        // shows a theme that was not stored.
        if (!r) return r;
        // The window's appearance is set on the main thread. The task keeps the hooks alive
        // through h and holds the shell by reference, so the shell must outlive the queue. The
        // result of the post is dropped, since the setting is already saved and the command has
        // succeeded.
        if (auto h = hooks(c); h && h->windows) {
            (void)c.shell.main_thread().post([&shell = c.shell, h, v] { h->windows->pin_main_window_appearance(shell, v); });
        }
        // The theme has an event of its own, which carries the stored theme's name. After a
        // fallback that is system and not the text the page sent.
        c.shell.events().emit("theme-changed", Json(strict_json::enum_name(v)));
        return r;
    }));
    t.push_back(sync("change_start_hidden_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        auto r = set_flag<&AppSettings::start_hidden>(c);
        // Sent after a successful save and not otherwise. The flag is read from the arguments
        // again because set_flag returns the answer and not the value.
        if (r) settings_changed(c, "start_hidden", c.get<bool>("enabled"));
        return r;
    }));
    t.push_back(sync("change_autostart_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        auto r = set_flag<&AppSettings::autostart_enabled>(c);
        if (!r) return r;
        const bool on = c.get<bool>("enabled");
        // The login item follows the saved setting, and the page is told after that. What sync
        // does has no influence on the reply, which already stands as r.
        if (auto h = hooks(c); h && h->login_item) h->login_item->sync(c.shell, on);
        settings_changed(c, "autostart_enabled", on);
        return r;
    }));
}

// Language, overlay, debug and correction settings.
void add_language_and_overlay_settings(std::vector<Command>& t) {
    t.push_back(sync("change_translate_to_english_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::translate_to_english>));
    t.push_back(sync("change_selected_language_setting", {settings_state(), text("language")}, [](Call& c) {
        // The text is stored as given, without a check against a list of languages.
        auto v = c.get<std::string>("language");
        return change(c, [&v](AppSettings& s) { s.selected_language = v; });
    }));
    t.push_back(sync("change_spoken_languages_setting",
                     {settings_state(), arg<std::vector<std::string>>("languages", "string[]")}, [](Call& c) {
                         // The list replaces the stored one as a whole, so the page must send all
                         // the languages and not just the one that changed.
                         auto v = c.get<std::vector<std::string>>("languages");
                         return change(c, [&v](AppSettings& s) { s.spoken_languages = v; });
                     }));
    t.push_back(sync("change_overlay_position_setting", {settings_state(), text("position")}, [](Call& c) {
        using settings::OverlayPosition;
        const auto text = c.get<std::string>("position");
        // none is accepted quietly and stored as bottom, without the warning that pick would log.
        // Hiding the overlay is a matter of the style, where none does have a value of its own.
        const auto v = text == "none" ? OverlayPosition::Bottom
                                      : pick(text, {{"top", OverlayPosition::Top}, {"bottom", OverlayPosition::Bottom}},
                                             OverlayPosition::Bottom, "overlay position", "bottom");
        auto r = change(c, [v](AppSettings& s) { s.overlay_position = v; });
        // The overlay is refreshed after a successful save, so that it does not move to a position
        // that was refused.
        if (r) overlay::refresh_overlay(c.shell);
        return r;
    }));
    t.push_back(sync("change_overlay_style_setting", {settings_state(), text("style")}, [](Call& c) {
        using settings::OverlayStyle;
        const auto v = pick(c.get<std::string>("style"),
                            {{"none", OverlayStyle::NoOverlay}, {"minimal", OverlayStyle::Minimal},
                             {"live", OverlayStyle::Live}},
                            OverlayStyle::Minimal, "overlay style", "minimal");
        auto r = change(c, [v](AppSettings& s) { s.overlay_style = v; });
        if (!r) return r;
        // The overlay is switched on or off before the refresh, so the refresh already meets the
        // new state. minimal and live both switch it on; they differ in the stored style.
        overlay::set_overlay_enabled(c.shell, v != OverlayStyle::NoOverlay);
        overlay::refresh_overlay(c.shell);
        return r;
    }));
    t.push_back(sync("change_debug_mode_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        auto r = set_flag<&AppSettings::debug_mode>(c);
        if (!r) return r;
        const bool on = c.get<bool>("enabled");
        // The logger follows the saved setting, and the page hears of it last, when both the
        // setting and the logger have changed.
        logging::set_debug_mode(on);
        settings_changed(c, "debug_mode", on);
        return r;
    }));
    t.push_back(sync("change_word_correction_threshold_setting", {settings_state(), arg<double>("threshold", "f64")},
                     [](Call& c) {
                         const double v = c.get<double>("threshold");
                         return change(c, [v](AppSettings& s) { s.word_correction_threshold = v; });
                     }));
    t.push_back(sync("change_extra_recording_buffer_setting", {settings_state(), arg<std::uint64_t>("ms", "u64")},
                     set_ms<&AppSettings::extra_recording_buffer_ms>));
}

// Paste, typing tool, clipboard and auto-submit settings.
void add_paste_settings(std::vector<Command>& t) {
    t.push_back(sync("change_paste_delay_ms_setting", {settings_state(), arg<std::uint64_t>("ms", "u64")},
                     set_ms<&AppSettings::paste_delay_ms>));
    t.push_back(sync("change_paste_delay_after_ms_setting", {settings_state(), arg<std::uint64_t>("ms", "u64")},
                     set_ms<&AppSettings::paste_delay_after_ms>));
    t.push_back(sync("change_reliable_paste_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::reliable_paste>));
    t.push_back(sync("change_paste_method_setting", {settings_state(), text("method")}, [](Call& c) {
        using settings::PasteMethod;
        // none is a choice of its own here and is stored as NoPaste; text outside the list is what
        // falls back to ctrl_v.
        const auto v = pick(c.get<std::string>("method"),
                            {{"ctrl_v", PasteMethod::CtrlV}, {"direct", PasteMethod::Direct},
                             {"none", PasteMethod::NoPaste}, {"shift_insert", PasteMethod::ShiftInsert},
                             {"ctrl_shift_v", PasteMethod::CtrlShiftV}},
                            PasteMethod::CtrlV, "paste method", "ctrl_v");
        return change(c, [v](AppSettings& s) { s.paste_method = v; });
    }));
    // A fixed answer: the page is offered auto alone, while change_typing_tool_setting also
    // accepts five tool names and stores them when they are given.
    t.push_back(sync("get_available_typing_tools", {}, [](Call&) { return value(Json::array({"auto"})); }));
    t.push_back(sync("change_typing_tool_setting", {settings_state(), text("tool")}, [](Call& c) {
        using settings::TypingTool;
        const auto v = pick(c.get<std::string>("tool"),
                            {{"auto", TypingTool::Auto}, {"wtype", TypingTool::Wtype}, {"kwtype", TypingTool::Kwtype},
                             {"dotool", TypingTool::Dotool}, {"ydotool", TypingTool::Ydotool},
                             {"xdotool", TypingTool::Xdotool}},
                            TypingTool::Auto, "typing tool", "auto");
        return change(c, [v](AppSettings& s) { s.typing_tool = v; });
    }));
    t.push_back(sync("change_external_script_path_setting",
                     {settings_state(), opt<std::string>("path", "string | null")}, [](Call& c) {
                         // Null arrives as an optional without a value and is stored that way,
                         // which clears the path. An empty string is a value and is stored as one.
                         auto v = c.get<std::optional<std::string>>("path");
                         return change(c, [&v](AppSettings& s) { s.external_script_path = v; });
                     }));
    t.push_back(sync("change_clipboard_handling_setting", {settings_state(), text("handling")}, [](Call& c) {
        using settings::ClipboardHandling;
        // dont_modify is both an accepted name and the fallback, so a misspelt name leaves the
        // clipboard untouched by this setting rather than starting to copy to it.
        const auto v = pick(c.get<std::string>("handling"),
                            {{"dont_modify", ClipboardHandling::DontModify},
                             {"copy_to_clipboard", ClipboardHandling::CopyToClipboard}},
                            ClipboardHandling::DontModify, "clipboard handling", "dont_modify");
        return change(c, [v](AppSettings& s) { s.clipboard_handling = v; });
    }));
    t.push_back(sync("change_auto_submit_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::auto_submit>));
    t.push_back(sync("change_auto_submit_key_setting", {settings_state(), text("key")}, [](Call& c) {
        using settings::AutoSubmitKey;
        const auto v = pick(c.get<std::string>("key"),
                            {{"enter", AutoSubmitKey::Enter}, {"ctrl_enter", AutoSubmitKey::CtrlEnter},
                             {"cmd_enter", AutoSubmitKey::CmdEnter}},
                            AutoSubmitKey::Enter, "auto submit key", "enter");
        return change(c, [v](AppSettings& s) { s.auto_submit_key = v; });
    }));
}

// Post-processing switch, provider and model settings.
void add_post_process_provider_settings(std::vector<Command>& t) {
    t.push_back(sync("change_post_process_enabled_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        const bool on = c.get<bool>("enabled");
        auto r = change(c, [on](AppSettings& s) { s.post_process_enabled = on; });
        // The shortcut is touched only once the switch is stored; after a failed save the
        // registered shortcuts stay as they were.
        if (!r) return r;
        auto app = c.shell.state().try_get<input::App>();
        // Without an input layer there is no place to register a shortcut. The setting is saved,
        // and the command succeeds all the same.
        if (!app) return r;
        // Read after the save, so that the binding used below is the one now stored.
        const auto s = current(c);
        auto it = s.bindings.find("transcribe_with_post_process");
        if (it != s.bindings.end()) {
            // There are two keyboard implementations, each with its own register and unregister.
            // The one active now has to be asked, which need not be what a look at the stored
            // setting suggests.
            const bool keys = shortcut::active_implementation(*app) == settings::KeyboardImplementation::OrvikKeys;
            // The results are dropped on purpose of the reply: a shortcut that could not be
            // registered does not undo the saved switch or fail the command.
            if (on)
                (void)(keys ? shortcut::orvik_keys::register_shortcut(*app, it->second)
                            : shortcut::global_shortcut::register_shortcut(*app, it->second));
            else
                (void)(keys ? shortcut::orvik_keys::unregister_shortcut(*app, it->second)
                            : shortcut::global_shortcut::unregister_shortcut(*app, it->second));
        }
        // Comes after the shortcut was added or removed, and runs for on and off alike, even when
        // no such binding is stored.
        secure_input::imp::reconcile_sync(*app);
        return r;
    }));
    t.push_back(sync("change_experimental_enabled_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::experimental_enabled>));
    t.push_back(sync("change_post_process_base_url_setting", {inp(), text("providerId"), text("baseUrl")}, input_arm));
    t.push_back(sync("change_post_process_api_format_setting",
                     {settings_state(), text("providerId"),
                      arg<settings::PostProcessApiFormat>("apiFormat", "PostProcessApiFormat")},
                     [](Call& c) {
                         const auto id = c.get<std::string>("providerId");
                         const auto format = c.get<settings::PostProcessApiFormat>("apiFormat");
                         return change_or_refuse(c, [&](AppSettings& s) -> std::optional<std::string> {
                             auto i = provider_index(s, id);
                             if (!i) return i.error();
                             auto& p = s.post_process_providers[*i];
                             // Only the provider with the id custom may change its format. The
                             // refusal names the provider by its label, which the page shows,
                             // while the not-found text carries the id, as no label is known then.
                             if (p.id != "custom")
                                 return fmt::format("Provider '{}' does not allow changing the API format", p.label);
                             p.api_format = format;
                             return std::nullopt;
                         });
                     }));
    t.push_back(sync("change_post_process_api_key_setting", {settings_state(), text("providerId"), text("apiKey")},
                     [](Call& c) {
                         const auto id = c.get<std::string>("providerId");
                         // Checked on a copy of the settings first, so a key for an unknown
                         // provider gets the not-found text and is not handed on to be stored.
                         if (auto i = provider_index(current(c), id); !i) return fail(i.error());
                         return from(settings::set_post_process_api_key(host(c), id, c.get<std::string>("apiKey")));
                     }));
    t.push_back(sync("change_post_process_model_setting", {settings_state(), text("providerId"), text("model")},
                     [](Call& c) {
                         const auto id = c.get<std::string>("providerId");
                         const auto model = c.get<std::string>("model");
                         return change_or_refuse(c, [&](AppSettings& s) -> std::optional<std::string> {
                             // The models are kept by provider id, and the assignment below
                             // creates an entry that is not there yet. Without this check, an
                             // unknown id would leave a model for a provider that does not exist.
                             if (auto i = provider_index(s, id); !i) return i.error();
                             s.post_process_models[id] = model;
                             return std::nullopt;
                         });
                     }));
    t.push_back(sync("set_post_process_provider", {settings_state(), text("providerId")}, [](Call& c) {
        const auto id = c.get<std::string>("providerId");
        return change_or_refuse(c, [&](AppSettings& s) -> std::optional<std::string> {
            // Refuses an id that is not in the list, so the stored selection names a provider that
            // was there when it was saved.
            if (auto i = provider_index(s, id); !i) return i.error();
            s.post_process_provider_id = id;
            return std::nullopt;
        });
    }));
    t.push_back(task("fetch_post_process_models", {settings_state(), text("providerId")}, [](Call& c) {
        // Works on a copy of the settings made at the start, so a provider changed while the fetch
        // runs does not affect it.
        return from_result(llm_client::commands::fetch_post_process_models(current(c), c.get<std::string>("providerId")));
    }));
}

// Post-processing prompts.
void add_post_process_prompts(std::vector<Command>& t) {
    t.push_back(sync("add_post_process_prompt", {settings_state(), text("name"), text("prompt")}, [](Call& c) {
        // Declared outside the callback because it is also the reply: the page needs the id that
        // is made inside the update. After a failed save the error is returned and made is
        // dropped.
        settings::LLMPrompt made;
        made.name = c.get<std::string>("name");
        made.prompt = c.get<std::string>("prompt");
        auto r = settings::update_settings(host(c), [&](AppSettings& s) {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            // The id is the clock's milliseconds, moved on until it is free. With prompt_1000 and
            // prompt_1001 stored and a clock at 1000, the loop ends at 1002. Search and push_back
            // happen in the same update, so both see the same list.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
            // Two prompts made in one millisecond must not share an id.
            auto taken = [&](const std::string& id) {
                for (const auto& p : s.post_process_prompts)
                    if (p.id == id) return true;
                return false;
            };
            while (taken("prompt_" + std::to_string(ms))) ++ms;
            made.id = "prompt_" + std::to_string(ms);
            s.post_process_prompts.push_back(made);
        });
        if (!r) return fail(r.error().message);
        return value(made);
    }));
    t.push_back(sync("update_post_process_prompt", {settings_state(), text("id"), text("name"), text("prompt")},
                     [](Call& c) {
                         const auto id = c.get<std::string>("id");
                         const auto name = c.get<std::string>("name");
                         const auto prompt = c.get<std::string>("prompt");
                         return change_or_refuse(c, [&](AppSettings& s) -> std::optional<std::string> {
                             // Name and text are replaced together and the id stays, so a
                             // selection that points at this prompt remains valid. The order of
                             // the list does not change either.
                             for (auto& p : s.post_process_prompts)
                                 if (p.id == id) {
                                     p.name = name;
                                     p.prompt = prompt;
                                     return std::nullopt;
                                 }
                             return prompt_not_found(id);
                         });
                     }));
    t.push_back(sync("delete_post_process_prompt", {settings_state(), text("id")}, [](Call& c) {
        const auto id = c.get<std::string>("id");
        return change_or_refuse(c, [&](AppSettings& s) -> std::optional<std::string> {
            // Tested before the id is looked for, so with one prompt left even an unknown id gets
            // this text.
            if (s.post_process_prompts.size() <= 1) return std::string("Cannot delete the last prompt");
            const auto before = s.post_process_prompts.size();
            std::erase_if(s.post_process_prompts, [&](const settings::LLMPrompt& p) { return p.id == id; });
            // erase_if drops the prompts with this id; an unchanged size means there were none,
            // and the refusal then keeps the settings from being saved.
            if (s.post_process_prompts.size() == before) return prompt_not_found(id);
            // A selection must not name a prompt that is gone. With a, b and c stored and b
            // selected, deleting b selects a, while deleting c leaves b selected. The list can be
            // empty here only if every prompt had the deleted id, since at least two were there at
            // the start.
            if (s.post_process_selected_prompt_id == id)
                s.post_process_selected_prompt_id =
                    s.post_process_prompts.empty() ? std::nullopt
                                                   : std::optional<std::string>(s.post_process_prompts.front().id);
            return std::nullopt;
        });
    }));
    t.push_back(sync("set_post_process_selected_prompt", {settings_state(), text("id")}, [](Call& c) {
        const auto id = c.get<std::string>("id");
        return change_or_refuse(c, [&](AppSettings& s) -> std::optional<std::string> {
            // The id is selected only when a prompt in the list has it; an unknown one is refused
            // and the earlier selection stays.
            for (const auto& p : s.post_process_prompts)
                if (p.id == id) {
                    s.post_process_selected_prompt_id = id;
                    return std::nullopt;
                }
            return prompt_not_found(id);
        });
    }));
}

// Custom words, binding suspension, dictation, language and update settings.
void add_dictation_and_update_settings(std::vector<Command>& t) {
    t.push_back(sync("update_custom_words", {settings_state(), arg<std::vector<std::string>>("words", "string[]")},
                     [](Call& c) {
                         // The page sends the whole list, which replaces the stored one; an empty
                         // list clears it.
                         auto v = c.get<std::vector<std::string>>("words");
                         return change(c, [&v](AppSettings& s) { s.custom_words = v; });
                     }));
    t.push_back(sync("suspend_all_bindings", {inp()}, input_arm));
    t.push_back(sync("resume_all_bindings", {inp()}, input_arm));
    t.push_back(sync("change_mute_while_recording_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::mute_while_recording>));
    t.push_back(sync("change_append_trailing_space_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::append_trailing_space>));
    t.push_back(sync("change_lazy_stream_close_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::lazy_stream_close>));
    t.push_back(sync("change_vad_enabled_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::vad_enabled>));
    t.push_back(sync("change_long_form_chunking_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::long_form_chunking>));
    // input_arm moves no work to another thread except for its two main-thread names, so it is the
    // task mark on the row that sets this command apart from the direct rows.
    t.push_back(task("change_vad_backend_setting", {inp(), arg<settings::VadBackend>("backend", "VadBackend")},
                     input_arm));
    t.push_back(sync("change_filler_word_removal_enabled_setting", {settings_state(), flag("enabled")},
                     set_flag<&AppSettings::filler_word_removal_enabled>));
    t.push_back(sync("change_chinese_script_setting",
                     {settings_state(), arg<settings::ChineseScript>("script", "ChineseScript")}, [](Call& c) {
                         const auto v = c.get<settings::ChineseScript>("script");
                         return change(c, [v](AppSettings& s) { s.chinese_script = v; });
                     }));
    t.push_back(sync("change_app_language_setting", {settings_state(), text("language")}, [](Call& c) {
        auto v = c.get<std::string>("language");
        auto r = change(c, [&v](AppSettings& s) { s.app_language = v; });
        if (!r) return r;
        // The tray and the application menu carry text, so they are brought up to date after the
        // new language is saved. Without a tray hook just this step is left out.
        if (auto h = hooks(c); h && h->tray) {
            h->tray->sync(c.shell);
            h->tray->install_app_menu(c.shell);
        }
        // Every window's page follows the language.
        settings_changed(c, "app_language", v);
        return r;
    }));
    t.push_back(sync("change_update_checks_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        // Tested before anything is written, so a locked installation keeps its stored choice.
        // Both causes of the lock give the same text.
        if (updates_locked()) return fail("Update checks are disabled by system configuration (ORVIK_DISABLE_UPDATER)");
        auto r = set_flag<&AppSettings::update_checks_enabled>(c);
        if (!r) return r;
        // The tray is synced before the page is told, so both have the new state once the event is
        // out.
        if (auto h = hooks(c); h && h->tray) h->tray->sync(c.shell);
        settings_changed(c, "update_checks_enabled", c.get<bool>("enabled"));
        return r;
    }));
    t.push_back(sync("change_show_whats_new_on_update_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        auto r = set_flag<&AppSettings::show_whats_new_on_update>(c);
        if (r) settings_changed(c, "show_whats_new_on_update", c.get<bool>("enabled"));
        return r;
    }));
    t.push_back(sync("change_whats_new_last_seen_version_setting", {settings_state(), text("version")}, [](Call& c) {
        // Trimmed once, and the same text is then stored and sent, so the event matches what a
        // later read of the settings gives.
        const auto v = sorvi::konto::text::trim(c.get<std::string>("version"));
        auto r = change(c, [&v](AppSettings& s) { s.whats_new_last_seen_version = v; });
        if (r) settings_changed(c, "whats_new_last_seen_version", v);
        return r;
    }));
}

// Engine and keyboard.
void add_engine_and_keyboard(std::vector<Command>& t) {
    t.push_back(sync("change_keyboard_implementation_setting", {inp(), text("implementation")}, input_arm));
    t.push_back(sync("get_keyboard_implementation", {settings_state()}, [](Call& c) {
        // Answers with the stored choice. The implementation actually in use is a different
        // question, which change_post_process_enabled_setting puts to
        // shortcut::active_implementation.
        return value(Json(strict_json::enum_name(current(c).keyboard_implementation)));
    }));
    t.push_back(sync("change_show_tray_icon_setting", {settings_state(), flag("enabled")}, [](Call& c) {
        auto r = set_flag<&AppSettings::show_tray_icon>(c);
        if (!r) return r;
        // The new flag is passed to the tray directly, and no settings-changed event is sent from
        // this row.
        if (auto h = hooks(c); h && h->tray) h->tray->apply(c.shell, c.get<bool>("enabled"));
        return r;
    }));
    // Declares the transcription manager although the setting itself lives in the settings host:
    // engine_settings_changed takes that manager from the state.
    t.push_back(sync("change_transcribe_accelerator_setting",
                     {settings_state(), tm(), arg<settings::TranscribeAcceleratorSetting>("accelerator", "TranscribeAcceleratorSetting")},
                     [](Call& c) {
                         const auto v = c.get<settings::TranscribeAcceleratorSetting>("accelerator");
                         auto r = change(c, [v](AppSettings& s) { s.transcribe_accelerator = v; });
                         // After the save and only then: a reload requested for a failed change
                         // would load the model again with the same settings.
                         if (r) engine_settings_changed(c, "the engine's accelerator setting changed");
                         return r;
                     }));
    t.push_back(sync("change_transcribe_gpu_device", {settings_state(), tm(), opt<std::string>("device", "string | null")},
                     [](Call& c) {
                         // Null clears the stored device. The steps after that are the same as for
                         // the accelerator, so going back to no named device also lets the GPU be
                         // tried again.
                         auto v = c.get<std::optional<std::string>>("device");
                         auto r = change(c, [&v](AppSettings& s) { s.transcribe_gpu_device = v; });
                         if (r) engine_settings_changed(c, "the engine's GPU device setting changed");
                         return r;
                     }));
    t.push_back(task("get_available_accelerators", {inp()}, input_arm));
    t.push_back(sync("start_orvik_keys_recording", {inp(), text("bindingId")}, input_arm));
    t.push_back(sync("stop_orvik_keys_recording", {inp()}, input_arm));
    t.push_back(sync("get_secure_input_status", {inp()}, input_arm));
    t.push_back(task("run_keyboard_diagnostic", {inp(), opt<std::uint32_t>("durationSecs", "u32 | null")}, input_arm));
}

// Application, logging and folders.
void add_application_logging_and_folders(std::vector<Command>& t) {
    t.push_back(sync("trigger_update_check", {settings_state()}, [](Call& c) {
        // Does nothing when update checks are off or locked, and the page gets null in each case.
        // The reply therefore does not say whether a check was asked for.
        if (current(c).update_checks_enabled && !updates_locked()) c.shell.events().emit("check-for-updates");
        return null_reply();
    }));
    t.push_back(sync("show_main_window_command", {}, [](Call& c) {
        show_main_window(c.shell);
        return null_reply();
    }));
    t.push_back(sync("cancel_operation", {}, [](Call& c) {
        utils::cancel_operation(c.shell);
        return null_reply();
    }));
    t.push_back(sync("is_portable", {}, [](Call&) { return value(portable::is_portable()); }));
    // The same test by which change_update_checks_setting refuses and trigger_update_check stays
    // quiet, so the page can show the lock that the commands apply.
    t.push_back(sync("is_update_checks_locked", {}, [](Call&) { return value(updates_locked()); }));
    t.push_back(sync("get_app_dir_path", {}, [](Call&) {
        return path_text(portable::app_data_dir(), "Failed to get app data directory: ");
    }));
    // The one row marked for use before set-up. Its body touches the settings host and nothing
    // else, and it has to stay that way, since the managers may not exist when it runs.
    t.push_back(before_setup(sync("get_app_settings", {settings_state()}, [](Call& c) {
        return from(settings::get_app_settings(host(c)));
    })));
    t.push_back(sync("get_default_settings", {}, [](Call&) { return from(settings::get_default_settings_text()); }));
    t.push_back(sync("get_log_dir_path", {}, [](Call&) {
        return path_text(portable::app_log_dir(), "Failed to get log directory: ");
    }));
    // The parameter is spelled out to put check_level in, which takes numbers as well as names.
    // The body must then read the raw value through level_of, because either form may arrive.
    t.push_back(sync("set_log_level",
                     {settings_state(), Param{Param::Kind::arg, "level", "LogLevel", false, nullptr, &check_level}},
                     [](Call& c) {
                         const auto level = level_of(c.json("level"));
                         auto r = change(c, [level](AppSettings& s) { s.log_level = level; });
                         if (!r) return r;
                         // The threshold depends on the chosen level and on the save_latency
                         // switch together, so the product settings are read here and the level is
                         // not passed to the logger by itself.
                         logging::set_log_level(sorvi::settings::log_threshold(level, current(c).sorvi.diag.save_latency));
                         return r;
                     }));
    t.push_back(sync("open_recordings_folder", {}, [](Call& c) {
        return open_folder(c, portable::app_data_dir(), "Failed to get app data directory: ",
                           "Failed to open recordings folder: ", "recordings");
    }));
    t.push_back(sync("open_log_dir", {}, [](Call& c) {
        return open_folder(c, portable::app_log_dir(), "Failed to get log directory: ", "Failed to open log directory: ");
    }));
    t.push_back(sync("open_app_data_dir", {}, [](Call& c) {
        return open_folder(c, portable::app_data_dir(), "Failed to get app data directory: ",
                           "Failed to open app data directory: ");
    }));
    t.push_back(sync("check_apple_intelligence_available", {},
                     [](Call&) { return value(::apple_intelligence::commands::check_apple_intelligence_available()); }));
    // This row and the next are the two names that input_arm sends to the main thread. To rename
    // one, change it here, in input_arm and in the input layer's table.
    t.push_back(sync("initialize_input_simulator", {inp()}, input_arm));
    t.push_back(sync("initialize_shortcuts", {inp()}, input_arm));
    // Sets the flag one way, to true, and takes no argument; calling it again changes nothing.
    t.push_back(sync("complete_onboarding", {settings_state()},
                     [](Call& c) { return change(c, [](AppSettings& s) { s.onboarding_completed = true; }); }));
}

// Models.
void add_models(std::vector<Command>& t) {
    t.push_back(task("get_available_models", {mm()},
                     [](Call& c) { return model_result(models::get_available_models(*c.state<MM>())); }));
    t.push_back(task("get_model_info", {mm(), text("modelId")}, [](Call& c) {
        return model_result(models::get_model_info(*c.state<MM>(), c.get<std::string>("modelId")));
    }));
    t.push_back(task("download_model", {mm(), text("modelId")}, [](Call& c) {
        return model_result(models::download_model(*c.state<MM>(), c.get<std::string>("modelId")));
    }));
    // Deleting a model and choosing the active one also need the transcription manager's
    // operations. These two rows therefore declare both managers, where the others in this group
    // get by with one.
    t.push_back(task("delete_model", {mm(), tm(), text("modelId")}, [](Call& c) {
        return model_result(models::delete_model(*c.state<MM>(), *model_ops(c), c.get<std::string>("modelId")));
    }));
    t.push_back(task("renew_model_pin", {mm(), text("modelId")}, [](Call& c) {
        return model_result(models::renew_model_pin(*c.state<MM>(), c.get<std::string>("modelId")));
    }));
    t.push_back(sync("get_retired_models", {mm()},
                     [](Call& c) { return model_result(models::get_retired_models(*c.state<MM>())); }));
    t.push_back(task("delete_retired_model", {mm(), text("modelId")}, [](Call& c) {
        return model_result(models::delete_retired_model(*c.state<MM>(), c.get<std::string>("modelId")));
    }));
    t.push_back(task("cancel_download", {mm(), text("modelId")}, [](Call& c) {
        return model_result(models::cancel_download(*c.state<MM>(), c.get<std::string>("modelId")));
    }));
    t.push_back(task("set_active_model", {mm(), tm(), text("modelId")}, [](Call& c) {
        return model_result(models::set_active_model(*c.state<MM>(), *model_ops(c), c.get<std::string>("modelId")));
    }));
    // Answered from the settings host, so this is the model chosen in the settings. Which model is
    // loaded is told by get_model_load_status.
    t.push_back(task("get_current_model", {settings_state()},
                     [](Call& c) { return model_result(models::get_current_model(host(c))); }));
    // Asks the transcription manager alone, as the next row does; the model manager need not be in
    // the state for either.
    t.push_back(task("get_transcription_model_status", {tm()},
                     [](Call& c) { return model_result(models::get_transcription_model_status(*model_ops(c))); }));
    t.push_back(task("is_model_loading", {tm()},
                     [](Call& c) { return model_result(models::is_model_loading(*model_ops(c))); }));
    t.push_back(task("rescan_local_models", {mm()},
                     [](Call& c) { return model_result(models::rescan_local_models(*c.state<MM>())); }));
}

// Audio.
void add_audio(std::vector<Command>& t) {
    // The rows of this group all go through audio_arm, which hands the arguments on unread. A
    // parameter's key here must be the one the audio layer reads.
    t.push_back(task("update_microphone_mode", {aud(), flag("alwaysOn")}, audio_arm));
    t.push_back(sync("get_microphone_mode", {aud()}, audio_arm));
    t.push_back(sync("get_windows_microphone_permission_status", {aud()}, audio_arm));
    t.push_back(sync("open_microphone_privacy_settings", {aud()}, audio_arm));
    t.push_back(sync("open_system_audio_privacy_settings", {aud()}, audio_arm));
    t.push_back(task("get_available_microphones", {aud()}, audio_arm));
    t.push_back(task("set_selected_microphone", {aud(), text("deviceName")}, audio_arm));
    t.push_back(sync("get_selected_microphone", {aud()}, audio_arm));
    t.push_back(task("get_available_output_devices", {aud()}, audio_arm));
    t.push_back(sync("set_selected_output_device", {aud(), text("deviceName")}, audio_arm));
    t.push_back(sync("get_selected_output_device", {aud()}, audio_arm));
    t.push_back(task("play_test_sound", {aud(), text("soundType")}, audio_arm));
    t.push_back(sync("check_custom_sounds", {aud()}, audio_arm));
    t.push_back(sync("set_clamshell_microphone", {aud(), text("deviceName")}, audio_arm));
    t.push_back(sync("get_clamshell_microphone", {aud()}, audio_arm));
    t.push_back(sync("is_recording", {aud()}, audio_arm));
    t.push_back(sync("sorvi_mikrofon_test", {aud(), flag("pa")}, audio_arm));
    t.push_back(task("get_microphone_channels", {aud(), text("deviceName")}, audio_arm));
    // The channel may be null, so the audio layer has to tell no channel from channel 0.
    t.push_back(task("set_selected_channel", {aud(), opt<std::uint16_t>("channel", "u16 | null")}, audio_arm));
}

// Model unload, load status.
void add_model_unload_and_load_status(std::vector<Command>& t) {
    t.push_back(sync("set_model_unload_timeout",
                     {settings_state(), arg<settings::ModelUnloadTimeout>("timeout", "ModelUnloadTimeout")}, [](Call& c) {
                         const auto v = c.get<settings::ModelUnloadTimeout>("timeout");
                         // Stores the choice and does nothing more; a model that is loaded now is
                         // not touched by this row.
                         return change(c, [v](AppSettings& s) { s.model_unload_timeout = v; });
                     }));
    t.push_back(sync("get_model_load_status", {tm()}, [](Call& c) {
        auto m = c.state<TM>();
        strict_json::Ordered o;
        o["is_loaded"] = m->model_is_loaded();
        auto id = m->current_model();
        // Null when there is no current model. The key is there in each reply, so the page need
        // not tell a missing key from an empty value.
        o["current_model"] = id ? strict_json::Ordered(*id) : strict_json::Ordered(nullptr);
        return value(o);
    }));
    t.push_back(sync("unload_model_manually", {tm()}, [](Call& c) {
        auto m = c.state<TM>();
        // Refused while a file is being transcribed, so that the run keeps its model. The text is
        // the models layer's constant and not one made here, so both places say the same.
        if (m->file_transcribing.load(std::memory_order_acquire)) return fail(std::string(models::kFileTranscribing));
        auto r = m->unload_model();
        if (!r) return fail("Failed to unload model: " + r.error());
        return null_reply();
    }));
}

// History.
void add_history(std::vector<Command>& t) {
    t.push_back(task("get_history_entries",
                     {hm(), opt<std::int64_t>("cursor", "i64 | null"), opt<std::uint64_t>("limit", "usize | null")},
                     [](Call& c) {
                         // cursor and limit may both be null, and record puts them into one
                         // argument struct. The defaults of that struct stand for what the page
                         // leaves out.
                         return from_result(history::get_history_entries(*c.state<HM>(),
                                                                         record<history::GetHistoryEntriesArgs>(c)));
                     }));
    t.push_back(task("toggle_history_entry_saved", {hm(), arg<std::int64_t>("id", "i64")}, [](Call& c) {
        return from_result(history::toggle_history_entry_saved(*c.state<HM>(), record<history::IdArgs>(c)));
    }));
    t.push_back(sync("set_history_entry_correction", {hm(), arg<std::int64_t>("id", "i64"), opt<std::string>("text", "string | null")},
                     [](Call& c) {
                         return from_result(
                             history::set_history_entry_correction(*c.state<HM>(), record<history::CorrectionArgs>(c)));
                     }));
    t.push_back(sync("sorvi_ble_feil", {hm(), arg<std::int64_t>("id", "i64")}, [](Call& c) {
        return from_result(history::sorvi_ble_feil(*c.state<HM>(), record<history::IdArgs>(c)));
    }));
    t.push_back(task("sorvi_history_clear", {hm()},
                     [](Call& c) { return from_result(history::sorvi_history_clear(*c.state<HM>())); }));
    t.push_back(task("sorvi_get_stats", {hm(), arg<std::uint32_t>("days", "u32")}, [](Call& c) {
        auto r = history::sorvi_get_stats(*c.state<HM>(), record<history::DaysArgs>(c));
        if (!r) return fail(r.error());
        // The statistics write their own JSON text, which is passed on as it is, without a detour
        // through value().
        return text_reply(r->to_json());
    }));
    t.push_back(sync("clear_history_entry_correction", {hm(), arg<std::int64_t>("id", "i64")}, [](Call& c) {
        return from_result(history::clear_history_entry_correction(*c.state<HM>(), record<history::IdArgs>(c)));
    }));
    t.push_back(task("get_audio_file_path", {hm(), text("fileName")}, [](Call& c) {
        return from_result(history::get_audio_file_path(*c.state<HM>(), record<history::AudioFileArgs>(c)));
    }));
    // Needs the job queue besides the history, like the retry below, so both must be in the state
    // before an entry can be deleted.
    t.push_back(task("delete_history_entry", {hm(), jq(), arg<std::int64_t>("id", "i64")}, [](Call& c) {
        return from_result(history::delete_history_entry(*c.state<HM>(), *c.state<JQ>(), record<history::IdArgs>(c)));
    }));
    t.push_back(sync("retry_history_entry_transcription", {hm(), jq(), arg<std::int64_t>("id", "i64")}, [](Call& c) {
        // Returns nothing: null says that the retry was requested, not how it went.
        history::retry_history_entry_transcription(*c.state<HM>(), *c.state<JQ>(), record<history::IdArgs>(c));
        return null_reply();
    }));
    t.push_back(task("sorvi_har_opptak", {hm(), arg<std::vector<std::int64_t>>("ids", "i64[]")}, [](Call& c) {
        // Has no error branch: the result is turned into JSON directly, unlike the facts row
        // below, whose result may be a failure.
        return value(Json(history::sorvi_har_opptak(*c.state<HM>(), record<history::IdsArgs>(c))));
    }));
    t.push_back(task("sorvi_history_facts", {hm(), arg<std::vector<std::int64_t>>("ids", "i64[]")}, [](Call& c) {
        return from_result(history::sorvi_history_facts(*c.state<HM>(), record<history::IdsArgs>(c)));
    }));
    t.push_back(sync("cancel_history_entry_transcription", {jq(), arg<std::int64_t>("id", "i64")}, [](Call& c) {
        history::cancel_history_entry_transcription(*c.state<JQ>(), record<history::IdArgs>(c));
        return null_reply();
    }));
    // Shares the key of tm() but asks the state for another type. Registering the
    // TranscriptionManager is not enough for this row; a FileJob must be registered too.
    t.push_back(task("transcribe_file", {state<history::FileJob>("transcriptionManager"), text("path")}, [](Call& c) {
        return from_result(history::transcribe_file(*c.state<history::FileJob>(), record<history::PathArgs>(c)));
    }));
    t.push_back(task("update_history_limit", {hm(), arg<std::uint64_t>("limit", "usize")}, [](Call& c) {
        return from_result(history::update_history_limit(*c.state<HM>(), record<history::LimitArgs>(c)));
    }));
    t.push_back(task("update_recording_retention_period", {hm(), text("period")}, [](Call& c) {
        return from_result(
            history::update_recording_retention_period(*c.state<HM>(), record<history::PeriodArgs>(c)));
    }));
}

// Machine, product settings, overlay, copy.
void add_machine_product_settings_overlay_copy(std::vector<Command>& t) {
    t.push_back(sync("is_laptop", {}, [](Call&) {
        // A machine counts as a laptop when it reports a system battery. If that cannot be read,
        // the page gets the error and not a guess of false.
        auto r = platform::system::process_power_supplies()->has_system_battery();
        if (!r) return fail(r.error());
        return value(*r);
    }));
    t.push_back(sync("sorvi_machine_tier", {}, [](Call&) {
        // Two answers are possible: medium when the machine qualifies for it, small for the rest.
        // The machine is looked at on each call, and nothing is kept here.
        return value(Json(sorvi::models::qualifies_for_medium(sorvi::models::machine_info()) ? "medium" : "small"));
    }));
    t.push_back(sync("get_sorvi_settings", {settings_state()},
                     [](Call& c) { return from(sorvi::settings::get_sorvi_settings(*patch_host(c))); }));
    t.push_back(sync("set_sorvi_settings", {settings_state(), any_arg("patch", "JsonValue")}, [](Call& c) {
        // at() throws when the key is absent, so the row must go on declaring patch. The value is
        // turned back into text because the settings layer reads the patch itself.
        return from(sorvi::settings::set_sorvi_settings_text(*patch_host(c), c.inv.args.at("patch").dump()));
    }));
    t.push_back(sync("get_latency_summary", {service<Latency>("latencyService")}, owner<Latency>));
    t.push_back(sync("sorvi_overlay_shown", {}, [](Call& c) { return pill(c, overlay::sorvi_overlay_shown); }));
    t.push_back(sync("sorvi_overlay_stop", {}, [](Call& c) { return pill(c, overlay::sorvi_overlay_stop); }));
    t.push_back(sync("sorvi_copy", {inp(), text("text")}, [](Call& c) {
        auto& app = *c.state<input::App>();
        // A returned value is the error, and nothing returned means that the copy worked, so the
        // branch is the failure path. The raw error goes to the log, and the page gets a sentence
        // made from it in the application's language, which comes from the App because the row
        // declares no settings host.
        if (auto e = clipboard::set_text_transient(app, c.get<std::string>("text"))) {
            platform::log::warn("orvik_app_lib::clipboard", "The copy failed: {}", *e);
            return fail(user_errors::copy_error_text(app.load_settings().app_language, *e));
        }
        return null_reply();
    }));
}

// Word lists.
void add_word_lists(std::vector<Command>& t) {
    // These rows and the suggestion rows after the notes have the same owner. They are kept apart
    // to hold the order of the handler's list.
    t.push_back(sync("get_sorvi_dictionary", {service<Words>("ordliste")}, owner<Words>));
    t.push_back(sync("sorvi_dict_add", {service<Words>("ordliste"), object_arg("entry", "NewDictEntry")}, owner<Words>));
    t.push_back(sync("sorvi_dict_remove", {service<Words>("ordliste"), text("id")}, owner<Words>));
    t.push_back(task("sorvi_ordliste_synk", {service<Words>("ordliste")}, owner<Words>));
    t.push_back(task("get_sorvi_company_dictionary", {service<Words>("ordliste")}, owner<Words>));
    t.push_back(task("sorvi_bedrift_ordliste_oppdater", {service<Words>("ordliste")}, owner<Words>));
}

// Notes.
void add_notes(std::vector<Command>& t) {
    t.push_back(task("sorvi_notat_liste", {service<Notes>("notater")}, owner<Notes>));
    t.push_back(task("sorvi_notat_hent", {service<Notes>("notater"), text("id")}, owner<Notes>));
    t.push_back(task("sorvi_notat_ny", {service<Notes>("notater")}, owner<Notes>));
    t.push_back(task("sorvi_notat_lagre", {service<Notes>("notater"), text("id"), text("tekst")}, owner<Notes>));
    t.push_back(task("sorvi_notat_slett", {service<Notes>("notater"), text("id")}, owner<Notes>));
    t.push_back(task("sorvi_notat_angre", {service<Notes>("notater"), object_arg("notat", "Notat")}, owner<Notes>));
    // The one note command that is not run as a task; its body is the same as for the rest.
    t.push_back(sync("sorvi_notat_dikter", {service<Notes>("notater")}, owner<Notes>));
    t.push_back(task("sorvi_notat_synk_status", {service<Notes>("notater")}, owner<Notes>));
    t.push_back(task("sorvi_notat_sett_synk", {service<Notes>("notater"), flag("pa")}, owner<Notes>));
    t.push_back(task("sorvi_notat_synk", {service<Notes>("notater")}, owner<Notes>));
}

// Word-list suggestions.
void add_word_list_suggestions(std::vector<Command>& t) {
    t.push_back(sync("sorvi_dict_suggestions", {service<Words>("ordliste")}, owner<Words>));
    // spoken may be null, so word alone is enough to dismiss a suggestion.
    t.push_back(sync("sorvi_dict_suggestion_dismiss",
                     {service<Words>("ordliste"), text("word"), opt<std::string>("spoken", "string | null")},
                     owner<Words>));
}

// Fn key, writing style, polish.
void add_fn_key_writing_style_polish(std::vector<Command>& t) {
    t.push_back(sync("sorvi_fn_key_status", {inp()}, input_arm));
    t.push_back(sync("sorvi_shortcut_source", {inp()}, input_arm));
    t.push_back(sync("sorvi_open_keyboard_settings", {inp()}, input_arm));
    t.push_back(sync("get_slik_skriver_du", {settings_state()}, [](Call& c) {
        auto v = sorvi::text_settings::get_slik_skriver_du_command(host(c));
        if (!v) return fail(v.error());
        return value(*v);
    }));
    t.push_back(sync("set_slik_skriver_du", {settings_state(), object_arg("choices", "SlikSkriverDu")}, [](Call& c) {
        // The choices are written first, and the reply is then the full product settings read
        // back, so the page sees what was stored and not an echo of what it sent. A failed write
        // returns before that read.
        auto r = sorvi::text_settings::set_slik_skriver_du_command(host(c), c.inv.args.at("choices"));
        if (!r) return fail(r.error());
        return from(sorvi::settings::get_sorvi_settings(*patch_host(c)));
    }));
    // The polish functions take no handle, so this row and the next three declare no state and can
    // be called whatever is registered.
    t.push_back(sync("sorvi_dizudiv_status", {}, [](Call&) { return value(polish::commands::dizudiv_status()); }));
    t.push_back(task("sorvi_dizudiv_download", {}, [](Call&) { return from_result(polish::commands::dizudiv_download()); }));
    t.push_back(sync("sorvi_dizudiv_cancel_download", {}, [](Call&) {
        // Returns nothing, so null comes back whether or not a download was running.
        polish::commands::dizudiv_cancel_download();
        return null_reply();
    }));
    t.push_back(task("sorvi_mote_modell_download", {},
                     [](Call&) { return from_result(polish::commands::mote_modell_download()); }));
}

// Meetings.
void add_meetings(std::vector<Command>& t) {
    t.push_back(task("sorvi_mote_info", {mote()}, owner<Meetings>));
    t.push_back(task("sorvi_mote_start", {mote(), text("tittel"), text("deltakere")}, owner<Meetings>));
    t.push_back(task("sorvi_mote_stop", {mote()}, owner<Meetings>));
    t.push_back(sync("sorvi_mote_status", {mote()}, owner<Meetings>));
    t.push_back(task("sorvi_mote_list", {mote()}, owner<Meetings>));
    t.push_back(task("sorvi_mote_get", {mote(), text("id"), opt<std::uint32_t>("linjer", "u32 | null")}, owner<Meetings>));
    // antall is required, while fra and sid may be null; the service settles what a missing start
    // or sid means.
    t.push_back(task("sorvi_mote_transkript",
                     {mote(), text("id"), opt<std::uint32_t>("fra", "u32 | null"), arg<std::uint32_t>("antall", "u32"),
                      opt<std::string>("sid", "string | null")},
                     owner<Meetings>));
    t.push_back(task("sorvi_mote_markdown", {mote(), text("id")}, owner<Meetings>));
    t.push_back(task("sorvi_mote_delete", {mote(), text("id")}, owner<Meetings>));
    t.push_back(task("sorvi_mote_retry", {mote(), text("id")}, owner<Meetings>));
    t.push_back(sync("sorvi_mote_tilbakemelding",
                     {mote(), text("id"), arg<sorvi::mote::Verdi>("verdi", "Verdi"), opt<std::string>("grunn", "string | null")},
                     owner<Meetings>));
    t.push_back(task("sorvi_mote_spor", {mote(), text("id"), text("sporsmal")}, owner<Meetings>));
    // The change comes as an object and is read by the meeting service, so a new field in it needs
    // no change to this row.
    t.push_back(sync("sorvi_mote_update", {mote(), text("id"), object_arg("endring", "MoteEndring")}, owner<Meetings>));
    t.push_back(sync("sorvi_mote_vis", {mote()}, owner<Meetings>));
}

// Pill.
void add_pill(std::vector<Command>& t) {
    t.push_back(sync("sorvi_pille_tilstand", {}, [](Call& c) {
        auto s = overlay::sorvi_pille_tilstand(c.shell);
        // No state is answered with null and not with an error, so the page can ask at any time.
        return value(s ? Json(*s) : Json(nullptr));
    }));
    t.push_back(sync("sorvi_pille_meny", {flag("open")}, [](Call& c) { return pill_flag(c, "open", overlay::sorvi_pille_meny); }));
    t.push_back(sync("sorvi_pille_start_mote", {}, [](Call& c) { return pill(c, overlay::sorvi_pille_start_mote); }));
    t.push_back(sync("sorvi_pille_apne", {}, [](Call& c) { return pill(c, overlay::sorvi_pille_apne); }));
    t.push_back(sync("sorvi_pille_skjul", {}, [](Call& c) { return pill(c, overlay::sorvi_pille_skjul); }));
    t.push_back(sync("sorvi_pille_hint", {flag("open")}, [](Call& c) { return pill_flag(c, "open", overlay::sorvi_pille_hint); }));
    // The key is hoyre, so true and false stand for the two sides. pill_flag must be given the
    // same key as the flag in the parameter list.
    t.push_back(sync("sorvi_pille_kant", {flag("hoyre")}, [](Call& c) { return pill_flag(c, "hoyre", overlay::sorvi_pille_kant); }));
    t.push_back(sync("sorvi_pille_flate",
                     {arg<double>("x", "f64"), arg<double>("y", "f64"), arg<double>("w", "f64"), arg<double>("h", "f64")},
                     [](Call& c) {
                         // Four numbers of one type in a row: swapping two of them would still
                         // compile, so keep the order x, y, w, h here and in the overlay's
                         // function.
                         overlay::sorvi_pille_flate(c.shell, c.get<double>("x"), c.get<double>("y"), c.get<double>("w"),
                                                    c.get<double>("h"));
                         return null_reply();
                     }));
    t.push_back(sync("sorvi_pille_dikter", {}, [](Call& c) { return pill(c, overlay::sorvi_pille_dikter); }));
    t.push_back(sync("sorvi_pille_starter", {flag("on")}, [](Call& c) { return pill_flag(c, "on", overlay::sorvi_pille_starter); }));
    // The pill page reads the shown state when it loads after the state was sent.
    t.push_back(sync("sorvi_overlay_state", {}, [](Call& c) {
        auto s = overlay::sorvi_overlay_state(c.shell);
        return value(s ? Json(*s) : Json(nullptr));
    }));
}

// Meeting search and chat, folders, team, context server.
void add_meeting_search_folders_team_context_server(std::vector<Command>& t) {
    t.push_back(task("sorvi_mote_sok", {service<Search>("moteSok"), text("sporring")}, owner<Search>));
    // The elements of historikk stay general JSON values, so the shape of each turn is left for
    // the search service to check.
    t.push_back(task("sorvi_mote_chat",
                     {service<Search>("moteSok"), text("sporsmal"), arg<std::vector<strict_json::Value>>("historikk", "ChatTur[]")},
                     owner<Search>));
    // The folder rows belong to the meeting service and the team rows to the context server's,
    // though they stand together. The type in the parameter and the one in owner must be changed
    // together.
    t.push_back(task("sorvi_mapper_list", {mote()}, owner<Meetings>));
    t.push_back(task("sorvi_team_list", {service<Mcp>("kontekst")}, owner<Mcp>));
    t.push_back(task("sorvi_team_oppdater", {service<Mcp>("kontekst")}, owner<Mcp>));
    t.push_back(sync("sorvi_mappe_ny", {mote(), text("navn")}, owner<Meetings>));
    t.push_back(sync("sorvi_mappe_navn", {mote(), text("id"), text("navn")}, owner<Meetings>));
    t.push_back(sync("sorvi_mote_taler_navn", {mote(), text("id"), text("taler"), text("navn")}, owner<Meetings>));
    t.push_back(sync("sorvi_mote_demp", {mote(), flag("dempet")}, owner<Meetings>));
    t.push_back(sync("sorvi_mote_systemlyd_igjen", {mote()}, owner<Meetings>));
    t.push_back(sync("sorvi_mappe_slett", {mote(), text("id")}, owner<Meetings>));
    t.push_back(sync("sorvi_mcp_status", {service<Mcp>("kontekst")}, owner<Mcp>));
    t.push_back(sync("sorvi_mcp_set_lokal", {service<Mcp>("kontekst"), flag("pa")}, owner<Mcp>));
    t.push_back(sync("sorvi_mcp_koble_claude", {service<Mcp>("kontekst")}, owner<Mcp>));
    t.push_back(sync("sorvi_mcp_fjern_claude", {service<Mcp>("kontekst")}, owner<Mcp>));
    // Both flags are sent in each call, so the page must give the unchanged one along with the one
    // it changes.
    t.push_back(sync("sorvi_mcp_set_synk", {service<Mcp>("kontekst"), flag("synk"), flag("transkript")}, owner<Mcp>));
}

// Account.
void add_account(std::vector<Command>& t) {
    // Starting can fail, so the result goes through account(), which turns an AuthError into its
    // code. The status row below has no such error and goes to value() directly.
    t.push_back(task("sorvi_auth_start", {konto_state(), arg<sk::AuthProvider>("provider", "AuthProvider")}, [](Call& c) {
        return account(sk::sorvi_auth_start(konto(), c.get<sk::AuthProvider>("provider")));
    }));
    t.push_back(task("sorvi_auth_status", {konto_state()}, [](Call&) { return value(sk::sorvi_auth_status(konto())); }));
    t.push_back(sync("sorvi_auth_fornavn", {konto_state()}, [](Call&) {
        auto n = sk::sorvi_auth_fornavn(konto());
        // A missing name is answered with null, which the page must tell from an empty text.
        return value(n ? Json(*n) : Json(nullptr));
    }));
    t.push_back(task("sorvi_auth_lagre_fornavn", {konto_state(), text("navn")},
                     [](Call& c) { return value(sk::sorvi_auth_lagre_fornavn(konto(), c.get<std::string>("navn"))); }));
    t.push_back(task("sorvi_auth_apple_klar", {konto_state()}, [](Call&) { return value(sk::sorvi_auth_apple_klar(konto())); }));
    t.push_back(task("sorvi_auth_sign_out", {konto_state()}, [](Call&) { return account(sk::sorvi_auth_sign_out(konto())); }));
    t.push_back(sync("sorvi_auth_cancel", {konto_state()}, [](Call&) {
        sk::sorvi_auth_cancel(konto());
        return null_reply();
    }));
    t.push_back(sync("sorvi_auth_lenke", {konto_state()}, [](Call&) {
        auto l = sk::sorvi_auth_lenke(konto());
        // Null when there is no link to give at the moment; that is a normal answer and not a
        // failure.
        return value(l ? Json(*l) : Json(nullptr));
    }));
    t.push_back(task("sorvi_konto_slett", {konto_state()}, [](Call&) { return account(sk::sorvi_konto_slett(konto())); }));
    // This row and the next go to the product service and do not list konto_state(), so they do
    // not depend on the account object being there.
    t.push_back(task("sorvi_send_logg", {product(), opt<std::string>("mappe", "string | null")}, owner<Product>));
    t.push_back(task("sorvi_send_tilbakemelding", {product(), text("melding"), text("kontakt")}, owner<Product>));
    t.push_back(task("sorvi_auth_email_send", {konto_state(), text("email")},
                     [](Call& c) { return account(sk::sorvi_auth_email_send(konto(), c.get<std::string>("email"))); }));
    // The address comes again with the code. The rows keep nothing between the sending and this
    // step, so the page must hold on to the address.
    t.push_back(task("sorvi_auth_email_verify", {konto_state(), text("email"), text("code")}, [](Call& c) {
        return account(sk::sorvi_auth_email_verify(konto(), c.get<std::string>("email"), c.get<std::string>("code")));
    }));
}

// Product services and updates.
void add_product_services_and_updates(std::vector<Command>& t) {
    t.push_back(sync("sorvi_oppdatering_status", {product()}, owner<Product>));
    t.push_back(task("sorvi_oppdatering_sjekk", {product()}, owner<Product>));
    t.push_back(sync("sorvi_oppdatering_start_pa_nytt", {product()}, owner<Product>));
    t.push_back(sync("sorvi_start_pa_nytt", {product()}, owner<Product>));
    t.push_back(sync("sorvi_flytt_status", {product()}, owner<Product>));
    t.push_back(sync("sorvi_flytt_til_programmer", {product()}, owner<Product>));
    // The one row of this group that is not served by the product service.
    t.push_back(sync("sorvi_sky_status", {service<Cloud>("sky")}, owner<Cloud>));
    t.push_back(sync("sorvi_kontakt", {product()}, owner<Product>));
}

// Account: password sign-in, sign-up and recovery.
void add_account_sign_in_and_sign_up(std::vector<Command>& t) {
    // Address and password are both plain strings, so a swap would compile; keep the order of the
    // account function. Neither is logged in this row.
    t.push_back(task("sorvi_auth_password_sign_in", {konto_state(), text("email"), text("password")}, [](Call& c) {
        return account(
            sk::sorvi_auth_password_sign_in(konto(), c.get<std::string>("email"), c.get<std::string>("password")));
    }));
    t.push_back(task("sorvi_auth_signup", {konto_state(), text("email"), text("password")}, [](Call& c) {
        return account(sk::sorvi_auth_signup(konto(), c.get<std::string>("email"), c.get<std::string>("password")));
    }));
    t.push_back(task("sorvi_auth_signup_verify", {konto_state(), text("email"), text("code")}, [](Call& c) {
        return account(sk::sorvi_auth_signup_verify(konto(), c.get<std::string>("email"), c.get<std::string>("code")));
    }));
    // Sends the address alone, so a resend does not need the password from the sign-up again.
    t.push_back(task("sorvi_auth_signup_resend", {konto_state(), text("email")},
                     [](Call& c) { return account(sk::sorvi_auth_signup_resend(konto(), c.get<std::string>("email"))); }));
    t.push_back(task("sorvi_auth_recover_send", {konto_state(), text("email")},
                     [](Call& c) { return account(sk::sorvi_auth_recover_send(konto(), c.get<std::string>("email"))); }));
    t.push_back(task("sorvi_auth_recover_verify", {konto_state(), text("email"), text("code")}, [](Call& c) {
        return account(sk::sorvi_auth_recover_verify(konto(), c.get<std::string>("email"), c.get<std::string>("code")));
    }));
    // Brings neither an address nor a code, so the account object must already know from an
    // earlier step whose password this is. The recovery rows above therefore have to come first:
    // send, then verify, then this one.
    t.push_back(task("sorvi_auth_new_password", {konto_state(), text("password")},
                     [](Call& c) { return account(sk::sorvi_auth_new_password(konto(), c.get<std::string>("password"))); }));
}

// Calendar.
void add_calendar(std::vector<Command>& t) {
    t.push_back(task("sorvi_kalender_status", {cal()}, owner<Calendar>));
    // Typed with the calendar's own enumeration, so a further provider is added there and the row
    // can stay.
    t.push_back(task("sorvi_kalender_koble_til", {cal(), arg<sorvi::kalender::Leverandor>("leverandor", "Leverandor")},
                     owner<Calendar>));
    // Takes no argument and is not a task, so it can be called while the connecting row, which is
    // one, is still at work.
    t.push_back(sync("sorvi_kalender_avbryt", {cal()}, owner<Calendar>));
    t.push_back(task("sorvi_kalender_koble_fra", {cal()}, owner<Calendar>));
    t.push_back(sync("sorvi_kalender_kommende", {cal(), arg<std::uint32_t>("antall", "u32")}, owner<Calendar>));
    t.push_back(sync("sorvi_kalender_oppdater", {cal()}, owner<Calendar>));
}

// Product news, consent and channel.
void add_product_news_consent_channel(std::vector<Command>& t) {
    t.push_back(task("sorvi_nyheter", {product()}, owner<Product>));
    // Both values are enumerations of the product service, so an answer or a source that the
    // service does not know has no form in which it could be passed on.
    t.push_back(task("sorvi_epost_samtykke", {product(), arg<sorvi::tjenester::SamtykkeSvar>("svar", "SamtykkeSvar"),
                      arg<sorvi::tjenester::SamtykkeKilde>("kilde", "SamtykkeKilde")},
                     owner<Product>));
    t.push_back(task("sorvi_kanal", {product()}, owner<Product>));
    t.push_back(task("sorvi_kanal_svar", {product(), arg<sorvi::tjenester::KanalSvar>("svar", "KanalSvar")}, owner<Product>));
}

std::vector<Command> build_table() {
    std::vector<Command> t;
    // Room for the rows in one go, so they are not moved while the table grows. It is a capacity
    // and not a check: a row added without raising the number still goes in.
    t.reserve(241);
    // The order of these calls, with the order of the rows inside each, is the order of the
    // finished table. A group is split where the handler's list is, as with the word lists and
    // their suggestions, so do not merge or sort them.
    add_binding_and_startup_settings(t);
    add_language_and_overlay_settings(t);
    add_paste_settings(t);
    add_post_process_provider_settings(t);
    add_post_process_prompts(t);
    add_dictation_and_update_settings(t);
    add_engine_and_keyboard(t);
    add_application_logging_and_folders(t);
    add_models(t);
    add_audio(t);
    add_model_unload_and_load_status(t);
    add_history(t);
    add_machine_product_settings_overlay_copy(t);
    add_word_lists(t);
    add_notes(t);
    add_word_list_suggestions(t);
    add_fn_key_writing_style_polish(t);
    add_meetings(t);
    add_pill(t);
    add_meeting_search_folders_team_context_server(t);
    add_account(t);
    add_product_services_and_updates(t);
    add_account_sign_in_and_sign_up(t);
    add_calendar(t);
    add_product_news_consent_channel(t);
    return t;
}

}  // namespace

}  // namespace commands

namespace command_frame {

// Built on the first call and once only, since C++ makes the initialisation of a local static safe
// against threads that arrive together. The table is const and lives to the end of the program, so
// callers may keep references to its rows.
const std::vector<Command>& command_table() {
    static const std::vector<Command> table = commands::build_table();
    return table;
}

}  // namespace command_frame
