/*
 * Changes the stored shortcuts and the choice of key hook, and keeps the keys registered with the
 * active hook in step with the settings. A binding change checks for conflicts, takes the old keys
 * out, validates and registers the new ones, and stores them last; a reset runs through the same
 * path. Switching hooks unregisters through the old one before the setting changes, since the
 * setting decides which hook the shared register and unregister calls reach. The remaining
 * functions report where shortcuts are heard or apply one setting each.
 */
#include "shortcut/commands.h"

#include "input/json_util.h"
#include "platform/base/log.h"
#include "platform/input/session.h"
#include "platform/shell/events.h"
#include "secure_input/secure_input.h"
#include "settings/defaults.h"
#include "settings/store.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/handler.h"
#include "shortcut/hooks.h"
#include "shortcut/orvik_keys.h"
#include "sorvi/mote/demp.h"
#include "user_errors/user_errors.h"

#include <algorithm>

namespace shortcut {
namespace {

constexpr const char* kTarget = "orvik_app_lib::shortcut";

// A text of nothing but whitespace returns early, so the search for the last character below
// cannot fail. Whitespace inside the text is kept.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

// The language is read from the settings at each call, so the text follows a language change
// without a restart.
std::string user_text(input::App& app, const user_errors::ShortcutError& error) {
    return user_errors::shortcut_error_text(app.load_settings().app_language, error);
}

// Stores one binding into the settings (read, changed and written under the
// settings lock).
void store_binding(input::App& app, const settings::ShortcutBinding& b) {
    // Inserts or overwrites by id, so a binding that so far existed only in the defaults gets its
    // stored record here.
    if (auto r = settings::update_settings(*app.settings, [&](settings::AppSettings& s) { s.bindings[b.id] = b; }); !r)
        platform::log::error(kTarget, "Could not save binding '{}': {}", b.id, r.error().message);
}

nlohmann::ordered_json binding_json(const settings::ShortcutBinding& b) {
    return nlohmann::ordered_json{{"id", b.id},
                                  {"name", b.name},
                                  {"description", b.description},
                                  {"default_binding", b.default_binding},
                                  {"current_binding", b.current_binding}};
}

// Whether a binding takes part in registration: "cancel" only through its
// own reconciliation, the post-processing binding only with post-processing on.
bool registers(const std::string& id, const settings::AppSettings& s) {
    if (id == kCancel) return false;
    if (id == kTranscribePostProcess && !s.post_process_enabled) return false;
    return true;
}

// The parts of a shortcut text, lower-cased, in order of their text.
std::vector<std::string> key_parts(std::string_view text) {
    // Sorting makes the order of the keys irrelevant: "Shift + Ctrl+A" and "ctrl+shift+a" both
    // become "a", "ctrl", "shift". Parts that are blank after trimming are dropped.
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        if (auto t = trim(cur); !t.empty()) parts.push_back(std::move(t));
        cur.clear();
    };
    for (char c : text) {
        // Folds only ASCII letters, by hand, so the result does not depend on the locale and the
        // bytes of other characters pass through unchanged.
        if (c == '+') flush();
        else cur += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    // The last part has no '+' after it, so it is added here.
    flush();
    std::sort(parts.begin(), parts.end());
    return parts;
}

// Whether two shortcut texts fire on the same keys, whichever key hook
// reads them: as the key listener matches them where both parse, else as
// the same set of key names.
bool same_keys(std::string_view a, std::string_view b) {
    auto ha = ::orvik_keys::Hotkey::parse(a);
    auto hb = ::orvik_keys::Hotkey::parse(b);
    if (ha && hb) return orvik_keys::can_match_same_state(*ha, *hb);
    const auto pa = key_parts(a);
    // Texts without any part, such as "" and "+", count as no match, so an action with empty keys
    // does not block another.
    return !pa.empty() && pa == key_parts(b);
}

// The id of another action whose keys `text` would take: every stored
// binding (registered or not: "cancel" only while recording, the
// post-processing one only with post-processing on), the defaults of ids
// not stored yet, and the meeting's mute keys.
std::optional<std::string> holder_of(const settings::AppSettings& s, const std::string& id, std::string_view text) {
    // The action being changed is skipped, so setting it to the keys it already has is no
    // conflict.
    for (const auto& [other, b] : s.bindings)
        if (other != id && same_keys(b.current_binding, text)) return other;
    // Defaults count only for ids without a stored record. An action moved off its default keys
    // has therefore given them up, and another action may take them.
    for (const auto& [other, b] : settings::default_bindings())
        if (other != id && !s.bindings.contains(other) && same_keys(b.current_binding, text)) return other;
    // The mute keys are a constant, compared here apart from both binding lists so that they stay
    // reserved even when neither holds them.
    if (id != kMeetingMute && same_keys(sorvi::mote::demp::kMuteKeys, text)) return std::string(kMeetingMute);
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json BindingResponse::json() const {
    nlohmann::ordered_json j;
    j["success"] = success;
    // The key is present even without a binding, as null, so readers find the same fields on
    // success and failure.
    j["binding"] = binding ? binding_json(*binding) : nlohmann::ordered_json(nullptr);
    j["error"] = input::or_null(error);
    return j;
}

nlohmann::ordered_json ImplementationChangeResult::json() const {
    nlohmann::ordered_json j;
    j["success"] = success;
    j["reset_bindings"] = reset_bindings;
    return j;
}

// The two hooks accept different texts, so the same shortcut can be valid for one and refused by
// the other. The shell hook's check is left wholly to global_shortcut. For the other hook, blank
// text is caught before parsing so that it gets its own failure kind instead of a parse error.
std::expected<void, user_errors::ShortcutError> validate_shortcut_for_implementation(
    const std::string& text, settings::KeyboardImplementation impl) {
    if (impl == settings::KeyboardImplementation::ShellShortcuts) return global_shortcut::validate_shortcut(text);
    if (trim(text).empty())
        return std::unexpected(user_errors::ShortcutError{user_errors::ShortcutFailure::Empty, "Shortcut cannot be empty"});
    if (auto h = ::orvik_keys::Hotkey::parse(text); !h)
        return std::unexpected(orvik_keys::parse_refusal("Invalid shortcut for OrvikKeys: ", h.error()));
    return {};
}

namespace {

// The user's line when the active hook does not take `text` as a shortcut.
std::optional<std::string> invalid_keys(input::App& app, const std::string& text, settings::KeyboardImplementation impl) {
    // The result is turned round here: an empty optional means the keys were accepted, and a value
    // is the refusal to show. The log gets the technical text, the caller the one in the user's
    // language.
    auto v = validate_shortcut_for_implementation(text, impl);
    if (v) return std::nullopt;
    // The refusal may quote the keys as they came: bounded here.
    platform::log::warn(kTarget, "change_binding validation error: {}", platform::log::one_line(v.error().text, 512));
    return user_text(app, v.error());
}

}  // namespace

// Puts the old keys back after a refused change. The settings need no undo, because callers reach
// this before the new binding is stored. A failure is only logged, as the caller is already
// returning the refusal that led here.
void restore_previous_binding(input::App& app, const settings::ShortcutBinding& b) {
    if (auto r = register_with_active_hook(app, b); !r)
        platform::log::error(kTarget, "Failed to restore previous binding '{}' ({}): {}", b.id, b.current_binding,
                             r.error().text);
}

// Failures come back in two forms. Blank text and keys the active hook finds invalid are the
// unexpected value; an unknown id, keys already in use and a failed registration are a
// BindingResponse with success false. A caller has to check both.
std::expected<BindingResponse, std::string> change_binding(input::App& app, const std::string& id,
                                                           const std::string& text) {
    if (trim(text).empty())
        return std::unexpected(user_text(app, {user_errors::ShortcutFailure::Empty, "Binding cannot be empty", {}}));
    // One snapshot serves the whole change: the previous keys, the conflict check and the question
    // of registration are all judged on the same settings.
    const auto s = app.load_settings();
    settings::ShortcutBinding previous;
    if (auto it = s.bindings.find(id); it != s.bindings.end()) {
        previous = it->second;
    } else {
        const auto defaults = settings::default_bindings();
        auto d = defaults.find(id);
        if (d == defaults.end()) {
            const std::string message = "Binding with id '" + id + "' not found in defaults";
            platform::log::warn(kTarget, "change_binding error: no binding {} in the defaults", platform::log::quoted(id));
            return BindingResponse{false, std::nullopt, message};
        }
        platform::log::warn(kTarget, "Binding {} not found in settings, creating from defaults", platform::log::quoted(id));
        previous = d->second;
    }
    // Copying the previous record keeps its id, name, description and default; only the current
    // keys differ.
    settings::ShortcutBinding next = previous;
    next.current_binding = text;

    // Keys another action holds are refused before anything is unregistered,
    // whichever hook runs and whether or not that action is registered now.
    if (auto holder = holder_of(s, id, text)) {
        const std::string message = "Failed to register shortcut: " + text + " is already used by " + *holder;
        platform::log::warn(kTarget, "change_binding error: {} is already used by {}", platform::log::quoted(text), *holder);
        return BindingResponse{false, std::nullopt, user_text(app, {user_errors::ShortcutFailure::UsedBy, message, *holder})};
    }

    // This branch needs a stored "cancel" record. One known only from the defaults takes the
    // general path below, where registers() is false for it, so it is validated and stored without
    // touching the hook.
    if (id == kCancel && s.bindings.count(kCancel)) {
        if (auto refused = invalid_keys(app, text, active_implementation(app))) return std::unexpected(*refused);
        // Registered only while a recording runs: then its keys move now.
        auto& layer = *app.layer;
        // Held while the flag is read and the keys are swapped, so that other holders of this
        // mutex do not see or change the flag halfway through.
        std::lock_guard lk(layer.cancel_binding_mu);
        if (layer.cancel_binding_registered) {
            if (auto u = unregister_with_active_hook(app, previous); !u)
                platform::log::error(kTarget, "change_binding error: Failed to unregister shortcut: {}", u.error());
            if (auto r = register_with_active_hook(app, next); !r) {
                platform::log::error(kTarget, "change_binding error: Failed to register shortcut: {}", r.error().text);
                // The new keys did not get in, so the flag must stop claiming a registration.
                layer.cancel_binding_registered = false;
            }
        }
        store_binding(app, next);
        secure_input::imp::reconcile_sync(app);
        return BindingResponse{true, next, std::nullopt};
    }

    // False for the post-processing binding while post-processing is off: its new keys are then
    // checked and stored, but the hook is left alone.
    const bool registered = registers(id, s);
    if (registered)
        if (auto u = unregister_with_active_hook(app, previous); !u)
            platform::log::error(kTarget, "change_binding error: Failed to unregister shortcut: {}", u.error());
    // The old keys are already out at this point, so a refusal has to put them back or the action
    // would be left without keys until the next registration.
    if (auto refused = invalid_keys(app, text, active_implementation(app))) {
        if (registered) restore_previous_binding(app, previous);
        return std::unexpected(*refused);
    }
    // Registration comes before the store, so when the hook refuses, the settings still hold the
    // previous keys and match what is restored.
    if (registered)
        if (auto r = register_with_active_hook(app, next); !r) {
            platform::log::error(kTarget, "change_binding error: Failed to register shortcut: {}", r.error().text);
            restore_previous_binding(app, previous);
            return BindingResponse{false, std::nullopt, user_text(app, r.error())};
        }
    store_binding(app, next);
    secure_input::imp::reconcile_sync(app);
    return BindingResponse{true, next, std::nullopt};
}

// Uses the default kept in the stored record, so an id that is not stored is an error here,
// although change_binding would fall back to the defaults. The reset gets no special right to the
// keys: if another action has taken them since, it is refused like any other change.
std::expected<BindingResponse, std::string> reset_binding(input::App& app, const std::string& id) {
    const auto s = app.load_settings();
    auto it = s.bindings.find(id);
    if (it == s.bindings.end()) return std::unexpected("Binding with id '" + id + "' not found");
    return change_binding(app, id, it->second.default_binding);
}

nlohmann::ordered_json ShortcutSource::json() const {
    // Starts as an empty object, since a default-made JSON value would be written as null when
    // there are no keys.
    nlohmann::ordered_json keys = nlohmann::ordered_json::object();
    for (const auto& [id, k] : desktop_keys) keys[id] = k;
    return nlohmann::ordered_json{{"source", source},       {"command", command}, {"cancel_command", cancel_command},
                                  {"desktop_keys", keys}, {"unbound", unbound}, {"unheard_because", unheard_because}};
}

// Answers with one of three sources: "own" when the program listens itself, "desktop" when the
// desktop binds the actions, and "unheard" when the shortcuts do not reach the program. The two
// commands are filled in for all three.
ShortcutSource shortcut_source(input::App& app) {
    ShortcutSource out;
    out.command = "vokra --toggle-transcription";
    out.cancel_command = "vokra --cancel";
    const bool wayland = platform::input::session_kind() == platform::input::SessionKind::wayland;
    if (!app.hot_keys || !app.hot_keys->binds_actions()) {
        // XWayland's keys fire only while one of its windows has the focus.
        out.source = wayland ? "unheard" : "own";
        if (wayland && global_shortcut::plasma_without_app_id()) out.unheard_because = "outside_menu";
        return out;
    }
    auto desktop = app.hot_keys->desktop_keys();
    // A desktop that refused, or bound no dictation, leaves the keys unheard.
    const auto bindings = load_bindings(app);
    // A desktop that has not answered yet gets the benefit of the doubt and is not reported as
    // unheard. Once it has answered, at least one dictation id must be among its keys: an answer
    // holding only "cancel" leads to "unheard".
    bool dictation = !desktop || !desktop->answered;
    if (desktop)
        for (const auto& [id, keys] : desktop->keys) dictation |= is_dictation_id(id);
    if (!desktop || !dictation) {
        out.source = "unheard";
        return out;
    }
    out.source = "desktop";
    // Goes by the stored bindings, so an id that only the desktop reports is left out.
    for (const auto& [id, b] : bindings) {
        if (auto k = desktop->keys.find(id); k != desktop->keys.end()) {
            // An id the desktop lists with empty key text goes in neither list: it is bound, but
            // there is nothing to show.
            if (!k->second.empty()) out.desktop_keys[id] = k->second;
        } else if (desktop->answered) {
            // A missing id means unbound only after the desktop has answered; before that it may
            // still come.
            out.unbound.push_back(id);
        }
    }
    return out;
}

std::map<std::string, settings::ShortcutBinding> load_bindings(input::App& app) { return app.load_settings().bindings; }

// Does not ask registers(), so the post-processing binding is tried even if it was never
// registered. Such failures are expected, hence the debug level. "cancel" is left to the code that
// registers it for a recording.
void suspend_all_shortcuts(input::App& app) {
    for (const auto& [id, b] : load_bindings(app)) {
        if (id == kCancel) continue;
        if (auto r = unregister_with_active_hook(app, b); !r)
            platform::log::debug(kTarget, "suspend_all_shortcuts: could not unregister '{}': {}", id, r.error());
    }
}

// Decides by the settings as they are now, not as they were at the suspend: if post-processing was
// switched on in between, its binding is registered here.
void resume_all_shortcuts(input::App& app) {
    const auto s = app.load_settings();
    for (const auto& [id, b] : s.bindings) {
        if (!registers(id, s)) continue;
        if (auto r = register_with_active_hook(app, b); !r)
            platform::log::debug(kTarget, "resume_all_shortcuts: could not register '{}': {}", id, r.error().text);
    }
}

// The order matters: unregister with the old hook, store the new choice, then register with the
// new hook. Storing first would send the unregister calls to the wrong hook and leave the old
// registrations in place.
std::expected<ImplementationChangeResult, std::string> change_keyboard_implementation_setting(
    input::App& app, const std::string& requested) {
    using KI = settings::KeyboardImplementation;
    const auto before = app.load_settings();
    const KI old_impl = before.keyboard_implementation;
    // The shell hook is the starting value, so both of its accepted names and any unknown name end
    // there.
    KI next = KI::ShellShortcuts;
    if (requested == "orvik_keys") {
        next = KI::OrvikKeys;
    } else if (requested != "global_shortcut" && requested != "shell_shortcuts") {
        platform::log::warn(kTarget, "Unknown keyboard implementation {}; using the global-shortcut service",
                            platform::log::quoted(requested));
    }
    // Choosing the hook already in force leaves registrations alone and emits no event.
    if (next == old_impl) return ImplementationChangeResult{true, {}};
    platform::log::info(kTarget, "Switching keyboard implementation from {} to {}", implementation_name(old_impl),
                        implementation_name(next));
    for (const auto& [id, b] : before.bindings) {
        if (id == kCancel) continue;
        // Still the old hook: the setting changes below.
        if (auto r = unregister_with_active_hook(app, b); !r)
            platform::log::warn(kTarget, "Failed to unregister shortcut '{}' during switch: {}", id, r.error());
    }
    // Shared by the switch and by the way back when the new hook does not start.
    auto set_impl = [&](KI impl) {
        if (auto r = settings::update_settings(*app.settings, [&](settings::AppSettings& s) { s.keyboard_implementation = impl; }); !r)
            platform::log::error(kTarget, "Could not save the keyboard implementation: {}", r.error().message);
    };
    set_impl(next);
    // Without its state this hook has not been set up yet, so init_shortcuts does the work and the
    // function returns from this block. The loop over the bindings below serves the shell hook and
    // a return to a hook that is already set up.
    if (next == KI::OrvikKeys && !app.state->has<OrvikKeysState>()) {
        if (auto r = orvik_keys::init_shortcuts(app); r) {
            secure_input::imp::reconcile_sync(app);
            return ImplementationChangeResult{true, {}};
        } else {
            platform::log::error(kTarget, "Failed to initialize OrvikKeys: {}", r.error());
            // The setting goes back before the global shortcuts are set up again, so that calls
            // through the active hook reach the one being restored. The caller still gets an
            // error, since the requested hook is not in use.
            set_impl(KI::ShellShortcuts);
            secure_input::imp::reconcile_sync(app);
            global_shortcut::init_shortcuts(app);
            return std::unexpected("Failed to initialize OrvikKeys: " + r.error() +
                                   ". The global-shortcut service is in force again.");
        }
    }
    if (next == KI::ShellShortcuts) secure_input::imp::reconcile_sync(app);
    std::vector<std::string> reset;
    const auto defaults = settings::get_default_settings();
    // Read again because the stored choice has just changed; the snapshot from the start still
    // names the old hook.
    const auto s = app.load_settings();
    std::vector<settings::ShortcutBinding> changed;
    // Walks the defaults and not the stored bindings, so an action without a stored record is
    // registered too, with its default keys.
    for (const auto& [id, def] : defaults.bindings) {
        if (!registers(id, s)) continue;
        auto it = s.bindings.find(id);
        settings::ShortcutBinding b = it != s.bindings.end() ? it->second : def;
        if (auto v = validate_shortcut_for_implementation(b.current_binding, next); !v) {
            platform::log::info(kTarget, "Shortcut '{}' ({}) is invalid for {}: {}. Resetting to default.", id,
                                b.current_binding, implementation_name(next), v.error().text);
            // Only the keys are replaced. The id goes into the reset list returned to the caller,
            // and the record is kept for the single write after the loop.
            b.current_binding = def.default_binding;
            changed.push_back(b);
            reset.push_back(id);
        }
        // A key that cannot be registered is logged and the loop goes on, so one conflict does not
        // stop the other shortcuts from moving over.
        if (auto r = register_with_active_hook(app, b); !r)
            platform::log::error(kTarget, "Failed to register shortcut '{}' for {}: {}", id, implementation_name(next),
                                 r.error().text);
    }
    if (!reset.empty())
        if (auto r = settings::update_settings(*app.settings, [&](settings::AppSettings& a) {
                // Writes only the reset records into the settings handed to the callback, leaving
                // other bindings and fields as they are there.
                for (const auto& b : changed) a.bindings[b.id] = b;
            });
            !r)
            platform::log::error(kTarget, "Could not save the reset bindings: {}", r.error().message);
    secure_input::imp::reconcile_sync(app);
    app.events->emit("settings-changed", nlohmann::json{{"setting", "keyboard_implementation"},
                                                        {"value", requested},
                                                        {"reset_bindings", reset}});
    platform::log::info(kTarget, "Keyboard implementation switched to {}", implementation_name(next));
    return ImplementationChangeResult{true, reset};
}

// The System theme is passed on as an empty optional, meaning no fixed theme. Without a main
// window there is nothing to pin and the call returns quietly.
void pin_main_window_appearance(input::App& app, settings::Theme theme) {
    if (!app.windows || !app.windows->has_main_window()) return;
    std::optional<settings::Theme> wanted;
    if (theme != settings::Theme::System) wanted = theme;
    if (auto r = app.windows->set_main_window_theme(wanted); !r)
        platform::log::warn(kTarget, "Failed to apply window theme: {}", r.error());
}

std::expected<void, std::string> change_post_process_base_url_setting(input::App& app, const std::string& provider_id,
                                                                      const std::string& base_url) {
    // Lives outside the callback, which can only return a bool, so the reason for refusing reaches
    // the caller. It is checked before the update's own result, so the specific text wins.
    std::optional<std::string> refusal;
    auto r = settings::update_settings_if(*app.settings, [&](settings::AppSettings& s) {
        for (auto& p : s.post_process_providers) {
            if (p.id != provider_id) continue;
            // Only the provider with the id "custom" has an editable address; a known provider and
            // an unknown id get different refusals.
            if (p.id != "custom") {
                refusal = "Provider '" + p.label + "' does not allow editing the base URL";
                return false;
            }
            p.base_url = base_url;
            return true;
        }
        refusal = "Provider '" + provider_id + "' not found";
        return false;
    });
    if (refusal) return std::unexpected(*refusal);
    if (!r) return std::unexpected(r.error().message);
    return {};
}

// Lists the devices on a blocking worker, but waits for it, so the caller is held until the list
// is there. A missing device service and a listing that throws both give an empty result; only the
// second is logged.
input::AvailableAccelerators get_available_accelerators(input::App& app) {
    auto devices = app.state->try_get<input::ComputeDevices>();
    auto task = app.runtime->spawn_blocking([devices] {
        return devices ? devices->list_compute_devices() : input::AvailableAccelerators{};
    });
    try {
        return task.get();
    } catch (const std::exception& e) {
        platform::log::error(kTarget, "Listing the compute devices failed: {}", e.what());
        return input::AvailableAccelerators{};
    }
}

// The recorder is switched first and the setting stored after, so a refused switch leaves the
// stored backend as it was. Asking for the stored backend returns at once, without needing the
// recorder.
std::expected<void, std::string> change_vad_backend_setting(input::App& app, settings::VadBackend backend) {
    if (app.load_settings().vad_backend == backend) return {};
    auto audio = app.state->try_get<input::AudioRecording>();
    if (!audio) return std::unexpected(std::string("Failed to update VAD backend: the audio recording manager is not set up"));
    auto task = app.runtime->spawn_blocking([audio, backend] { return audio->set_vad_backend(backend); });
    std::expected<void, std::string> switched;
    // An exception thrown in the task surfaces at get() and becomes an error text of its own,
    // apart from a switch the recorder refused.
    try {
        switched = task.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("audio task join failed: ") + e.what());
    }
    if (!switched) return std::unexpected("Failed to update VAD backend: " + switched.error());
    if (auto w = settings::update_settings(*app.settings, [&](settings::AppSettings& s) { s.vad_backend = backend; }); !w)
        return std::unexpected(w.error().message);
    return {};
}

}  // namespace shortcut
