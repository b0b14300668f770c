/*
 * Turns stored bindings into live shortcuts by one of two routes, depending on what the service in
 * app.hot_keys can do. Where the program takes the keys itself, a binding is validated, parsed and
 * registered on the main thread, and its events pass a match check on their way to
 * handler::handle_binding_event. Where the desktop binds the actions, init_shortcuts offers it the
 * full list once, and registering or unregistering merely marks an id as heard or unheard in state
 * kept on the app. With no service at all, startup logs the fact and registers nothing.
 */
#include "shortcut/global_shortcut.h"

#include <array>
#include <cstdlib>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "app_identity.h"
#include "platform/base/log.h"
#include "platform/input/wayland.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "shortcut/handler.h"
#include "shortcut/orvik_keys.h"
#include "sorvi/mote/demp.h"
#include "user_errors/user_errors.h"

namespace shortcut::global_shortcut {
namespace {

constexpr const char* kTarget = "orvik_app_lib::shortcut::global_shortcut";
// The longest a caller of on_main is held up before the request is reported as failed.
constexpr auto kMainThreadBound = std::chrono::seconds(5);
// Lower case, because validate_shortcut lowers each part before looking it up. The size must equal
// the number of words: a spare slot would be an empty string, and the empty part in "ctrl+" would
// then count as a modifier.
constexpr std::array<std::string_view, 11> kModifierWords = {"alt",   "cmd",   "win",     "ctrl",    "meta",   "shift",
                                                             "super", "option", "control", "command", "windows"};

// Text of nothing but whitespace gives an empty string. Inner spaces stay: in "  a b " the first
// kept index is 2 and the last is 4, so three characters are returned.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\n\r\f\v");
    return std::string(s.substr(b, e - b + 1));
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of other
// UTF-8 letters are left alone.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Runs a service request on the main thread and waits for its answer.
std::expected<void, std::string> on_main(input::App& app,
                                         std::function<std::expected<void, std::string>()> request) {
    // Checked before the request is posted, since the requests passed in here dereference
    // app.hot_keys without a test of their own.
    if (!app.hot_keys) return std::unexpected(std::string("no global-shortcut service on this display"));
    auto r = app.main_thread->call(std::move(request), kMainThreadBound);
    if (!r) return std::unexpected("the request could not run on the main thread (" +
                                   std::string(platform::shell::to_string(r.error())) + ")");
    // Two failures are kept apart: the branch above means that no answer came from the main
    // thread, while this passes on the service's own answer, success or error.
    return *r;
}

// False when there is no service, so register and unregister then take the key route and get their
// error from on_main.
bool by_desktop(input::App& app) { return app.hot_keys && app.hot_keys->binds_actions(); }

// The actions whose presses are heard now, where the desktop binds them.
struct HeardActions {
    // Guards ids, which registration changes and the desktop's event callback reads.
    std::mutex mu;
    std::set<std::string> ids;
};

// Creates the record on first use, so nothing has to set it up beforehand. Marking an id twice, or
// clearing one that was not marked, changes nothing.
void hear(input::App& app, const std::string& id, bool heard) {
    auto h = app.state->try_get<HeardActions>();
    if (!h) {
        app.state->manage(std::make_shared<HeardActions>());
        h = app.state->get<HeardActions>();
    }
    std::lock_guard lk(h->mu);
    if (heard) h->ids.insert(id);
    else h->ids.erase(id);
}

bool heard(input::App& app, const std::string& id) {
    auto h = app.state->try_get<HeardActions>();
    // No record yet means that nothing has been registered, so the event is dropped.
    if (!h) return false;
    std::lock_guard lk(h->mu);
    return h->ids.count(id) > 0;
}

std::string action_name(const std::string& id, const std::string& fallback, bool norwegian) {
    struct Name {
        const char* id;
        const char* nb;
        const char* en;
    };
    static constexpr Name kNames[] = {
        {kTranscribe, "Diktering", "Dictation"},
        {kTranscribePostProcess, "Diktering med etterbehandling", "Dictation with post-processing"},
        {kCancel, "Avbryt", "Cancel"},
        {kMeetingMute, "Demp meg", "Mute me"},
    };
    for (const auto& n : kNames)
        if (id == n.id) return norwegian ? n.nb : n.en;
    // An id outside the table shows its stored name, or the id itself when that name is empty, so
    // the desktop's list has no blank entry on account of a missing name.
    return fallback.empty() ? id : fallback;
}

// A combination a desktop binds: modifiers and a key. A key alone (Escape)
// would be taken from every window while the program runs.
std::optional<platform::input::Shortcut> bindable(std::string_view text) {
    auto s = platform::input::parse_shortcut(text);
    if (!s || s->modifiers == 0) return std::nullopt;
    return *s;
}

// Hands over every action in one call, including those that are not listened to at present. Later
// changes in what is heard go through hear() and need no new request to the desktop. The callback
// keeps a pointer to app, which must therefore outlive it.
void bind_desktop_actions(input::App& app) {
    input::App* a = &app;
    auto r = app.hot_keys->bind_actions(desktop_actions(app.load_settings()),
                                        [a](const std::string& id, platform::input::ShortcutState st) {
                                            // Tested at each event and not at binding time,
                                            // because an action stays bound at the desktop while
                                            // its shortcut is unregistered here.
                                            if (!heard(*a, id)) return;
                                            const bool pressed = st == platform::input::ShortcutState::pressed;
                                            platform::log::debug(kTarget, "desktop shortcut event: binding={}, state={}", id,
                                                                 pressed ? "Pressed" : "Released");
                                            // The id also fills the place of the shortcut text, as
                                            // the callback is told which action fired but not
                                            // which keys were used.
                                            handler::handle_binding_event(*a, id, id, pressed);
                                        });
    if (!r) platform::log::error(kTarget, "The desktop could not be given the shortcuts: {}", r.error());
}

}  // namespace

// Builds the list from the defaults overlaid with the user's bindings, so an action missing from
// older or partial settings is still offered. The keys are only a proposal and may be empty, which
// leaves the action listed without a combination.
std::vector<platform::input::DesktopAction> desktop_actions(const settings::AppSettings& s) {
    auto bindings = settings::default_bindings();
    for (const auto& [id, b] : s.bindings) bindings[id] = b;
    // emplace does not overwrite, so a mute binding already in the settings wins over this one.
    bindings.emplace(kMeetingMute, sorvi::mote::demp::mute_binding());
    const bool norwegian = user_errors::is_norwegian(s.app_language);
    std::vector<platform::input::DesktopAction> out;
    for (const auto& [id, b] : bindings) {
        platform::input::DesktopAction action{id, action_name(id, b.name, norwegian), bindable(b.current_binding)};
        // Only dictation ids get substitute keys. If the user's dictation binding is a lone key,
        // bindable returns nothing and the default is tried; if that has no modifier either,
        // kTranscribe alone falls back to kDesktopDictationKey. Another action bound to a lone
        // key, such as cancel on Escape, goes out without keys.
        if (!action.keys && is_dictation_id(id)) {
            action.keys = bindable(b.default_binding);
            if (!action.keys && id == kTranscribe) action.keys = bindable(settings::kDesktopDictationKey);
        }
        out.push_back(std::move(action));
    }
    return out;
}

// Reports the first failure in a fixed order, from the most specific reason to the parser's
// general one, so that the user gets the most helpful message. It touches no service and can be
// called before anything is registered.
std::expected<void, user_errors::ShortcutError> validate_shortcut(std::string_view text) {
    using F = user_errors::ShortcutFailure;
    if (trim(text).empty()) return std::unexpected(user_errors::ShortcutError{F::Empty, "Shortcut cannot be empty"});
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        const size_t plus = text.find('+', pos);
        // The count stays npos for the last part, which takes the rest of the text. "Ctrl + Space"
        // gives "ctrl" and "space"; a trailing plus gives an empty last part, which is no modifier
        // and so is left for parse_shortcut to judge.
        parts.push_back(lower(trim(text.substr(pos, plus == std::string_view::npos ? plus : plus - pos))));
        if (plus == std::string_view::npos) break;
        pos = plus + 1;
    }
    for (const auto& p : parts)
        if (p == "fn" || p == "function")
            return std::unexpected(
                user_errors::ShortcutError{F::FnKey, "The fn key is not supported by global shortcuts"});
    // "ctrl+shift" keeps this true and is refused, while "ctrl+shift+a" turns it false at "a".
    bool all_modifiers = true;
    for (const auto& p : parts)
        all_modifiers &= std::find(kModifierWords.begin(), kModifierWords.end(), p) != kModifierWords.end();
    if (all_modifiers)
        return std::unexpected(user_errors::ShortcutError{
            F::NoMainKey, "Global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers"});
    if (auto s = platform::input::parse_shortcut(text); !s)
        return std::unexpected(
            user_errors::ShortcutError{F::NotKeys, "Failed to parse shortcut '" + std::string(text) + "': " + s.error()});
    return {};
}

std::expected<void, user_errors::ShortcutError> register_shortcut(input::App& app, settings::ShortcutBinding binding) {
    using F = user_errors::ShortcutFailure;
    // The stored key text is not validated on this route, because the desktop chooses the keys and
    // only the id matters.
    if (by_desktop(app)) {
        hear(app, binding.id, true);
        return {};
    }
    const std::string& text = binding.current_binding;
    if (auto v = validate_shortcut(text); !v) {
        platform::log::warn(kTarget, "registration validation error for '{}': {}", text, v.error().text);
        return v;
    }
    auto parsed = platform::input::parse_shortcut(text);
    if (!parsed) {
        const std::string e = "Failed to parse shortcut '" + text + "': " + parsed.error();
        platform::log::error(kTarget, "registration parse error: {}", e);
        return std::unexpected(user_errors::ShortcutError{F::NotKeys, e});
    }
    const platform::input::Shortcut shortcut = *parsed;
    // Catches a combination this program already holds and reports it as UsedBy; one held by
    // another program comes back from the service as HeldElsewhere. Registering the same keys
    // twice therefore fails, and a binding has to be unregistered before it is registered again.
    if (app.hot_keys && app.hot_keys->is_registered(shortcut)) {
        const std::string e = "Shortcut '" + text + "' is already in use";
        platform::log::warn(kTarget, "registration duplicate error: {}", e);
        return std::unexpected(user_errors::ShortcutError{F::UsedBy, e});
    }
    input::App* a = &app;
    const std::string id = binding.id;
    // The service's own refusal keeps its kind; the request's failure is
    // Failed. Shared: a request past its bound may still run later.
    auto kind = std::make_shared<std::atomic<F>>(F::Failed);
    // Captures copies and the shared kind, no references to locals, because this function may have
    // returned by the time the request runs.
    auto r = on_main(app, [a, id, shortcut, kind]() -> std::expected<void, std::string> {
        auto registered = a->hot_keys->register_shortcut(
            shortcut, [a, id, shortcut](const platform::input::Shortcut& fired, platform::input::ShortcutState st) {
                on_shortcut_event(*a, id, shortcut, fired, st);
            });
        if (registered) return {};
        using K = platform::input::HotKeyError::Kind;
        const K k = registered.error().kind;
        kind->store(k == K::Held ? F::HeldElsewhere : k == K::NoKey ? F::NotKeys : F::Failed);
        return std::unexpected(registered.error().text);
    });
    if (!r) {
        const std::string e = "Couldn't register shortcut '" + text + "': " + r.error();
        platform::log::error(kTarget, "registration error: {}", e);
        return std::unexpected(user_errors::ShortcutError{kind->load(), e});
    }
    return {};
}

// Finds the grab by the keys in current_binding, not by the id, so the caller must pass the
// binding as it was registered and not its new value.
std::expected<void, std::string> unregister_shortcut(input::App& app, settings::ShortcutBinding binding) {
    if (by_desktop(app)) {
        hear(app, binding.id, false);
        return {};
    }
    const std::string& text = binding.current_binding;
    auto parsed = platform::input::parse_shortcut(text);
    if (!parsed) {
        const std::string e = "Failed to parse shortcut '" + text + "' for unregistration: " + parsed.error();
        platform::log::error(kTarget, "unregistration parse error: {}", e);
        return std::unexpected(e);
    }
    input::App* a = &app;
    const platform::input::Shortcut shortcut = *parsed;
    auto r = on_main(app, [a, shortcut]() { return a->hot_keys->unregister_shortcut(shortcut); });
    if (!r) {
        const std::string e = "Failed to unregister shortcut '" + text + "': " + r.error();
        platform::log::error(kTarget, "unregistration error: {}", e);
        return std::unexpected(e);
    }
    return {};
}

void on_shortcut_event(input::App& app, const std::string& binding_id, const platform::input::Shortcut& registered,
                       const platform::input::Shortcut& fired, platform::input::ShortcutState state) {
    // Lets through only the combination this callback was registered for.
    if (!(fired == registered)) return;
    const std::string text = platform::input::render_shortcut(fired);
    const bool pressed = state == platform::input::ShortcutState::pressed;
    platform::log::debug(kTarget, "global shortcut event: binding={}, shortcut={}, state={}", binding_id, text,
                         pressed ? "Pressed" : "Released");
    handler::handle_binding_event(app, binding_id, text, pressed);
}

// True only on KDE when the process's app id is missing or differs from the program's identifier.
// XDG_CURRENT_DESKTOP is a colon-separated list, so each entry is compared whole: "X:KDE" matches,
// "KDE2" does not.
bool plasma_without_app_id() {
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktops) return false;
    bool kde = false;
    for (std::string_view rest = desktops; !rest.empty();) {
        const auto colon = rest.find(':');
        kde |= rest.substr(0, colon) == "KDE";
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return kde && platform::input::process_app_id() != std::optional<std::string>(VOKRA_APP_IDENTIFIER);
}

void init_shortcuts(input::App& app) {
    if (!app.hot_keys) {
        // A Wayland session whose desktop has no shortcuts portal: no key is
        // heard, and no binding is worth refusing.
        platform::log::info(kTarget, "No global-shortcut service here: the shortcuts are unheard (the desktop's own "
                                     "keyboard settings can run vokra --toggle-transcription)");
        return;
    }
    // On the desktop route the loop below grabs no keys; it marks the startup bindings as heard,
    // and events for other ids are dropped.
    if (by_desktop(app)) bind_desktop_actions(app);
    const auto user = settings::get_settings(*app.settings);
    // A binding that fails is logged and the rest are still tried, so one taken combination does
    // not silence the others.
    for (const auto& b : orvik_keys::startup_bindings(user))
        if (auto r = register_shortcut(app, b); !r)
            platform::log::error(kTarget, "Failed to register shortcut {} during init: {}", b.id, r.error().text);
}

}  // namespace shortcut::global_shortcut
