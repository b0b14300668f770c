#include "shortcut/orvik_keys.h"

#include <algorithm>

#include "input/ports.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "settings/defaults.h"
#include "shortcut/handler.h"
#include "sorvi/fn_key/fn_key.h"
#include "transcription_coordinator/coordinator.h"

namespace shortcut::orvik_keys {
namespace {

namespace ok = ::orvik_keys;
using ok::Key;
using ok::KeyEvent;
using ok::Modifiers;

constexpr const char* kTarget = "orvik_app_lib::shortcut::orvik_keys";
constexpr auto kRetryEvery = std::chrono::seconds(2);
constexpr auto kEventWait = std::chrono::milliseconds(5);
constexpr auto kCommandWait = std::chrono::milliseconds(100);

std::uint16_t modifier_key_code(std::uint32_t flag) {
    switch (flag) {
        case Modifiers::kCmdLeft: return 55;
        case Modifiers::kCmdRight: return 54;
        case Modifiers::kShiftLeft: return 56;
        case Modifiers::kShiftRight: return 60;
        case Modifiers::kCtrlLeft: return 59;
        case Modifiers::kCtrlRight: return 62;
        case Modifiers::kOptionLeft: return 58;
        case Modifiers::kOptionRight: return 61;
        case Modifiers::kFn: return 63;
        default: return 0xFFFF;
    }
}

std::uint32_t group_of(std::uint32_t flag) {
    for (const auto& g : ok::kModifierGroups)
        if (flag & (g.left | g.right)) return g.left | g.right;
    return flag;  // fn
}

// --- sending commands -------------------------------------------------------

std::expected<void, user_errors::ShortcutError> send_command(OrvikKeysState& state, ManagerCommand command,
                                                             const char* verb) {
    auto [reply_tx, reply_rx] = platform::make_channel<std::optional<user_errors::ShortcutError>>();
    if (auto* r = std::get_if<RegisterCommand>(&command)) r->reply = reply_tx;
    if (auto* u = std::get_if<UnregisterCommand>(&command)) u->reply = reply_tx;
    reply_tx.reset();
    {
        std::lock_guard lk(state.command_sender_mu);
        if (!state.command_sender.send(std::move(command)))
            return std::unexpected(user_errors::ShortcutError{{}, std::string("Failed to send ") + verb + " command"});
    }
    auto answer = reply_rx.recv();
    if (!answer) return std::unexpected(user_errors::ShortcutError{{}, std::string("Failed to receive ") + verb + " response"});
    if (*answer) return std::unexpected(**answer);
    return {};
}

// --- the manager thread -----------------------------------------------------

struct Manager {
    Manager(input::App& a, platform::Receiver<ManagerCommand> c) : app(a), commands(std::move(c)) {}
    input::App& app;
    platform::Receiver<ManagerCommand> commands;
    Bindings bindings;
    Held held;
    std::shared_ptr<ok::BlockedHotkeys> blocked = std::make_shared<ok::BlockedHotkeys>();
    std::unique_ptr<ok::KeyListener> listener;
    std::optional<platform::Clock::steady_time> last_attempt;
    bool failed_before = false;

    void try_start_listener() {
        const auto now = app.clock->now();
        if (last_attempt && now - *last_attempt < kRetryEvery) return;
        last_attempt = now;
        auto l = ok::start_listener(*app.desktop, blocked);
        if (l) {
            listener = std::move(*l);
            app.layer->orvik_keys_listener_active.store(true);
            if (failed_before) platform::log::warn(kTarget, "orvik-keys listener started after earlier failures");
            else if (const auto since = listener->heard_since())
                platform::log::info(kTarget, "orvik-keys listener started (keys heard from {} ms before)",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - *since)
                                        .count());
            else platform::log::info(kTarget, "orvik-keys listener started");
            return;
        }
        if (!failed_before)
            platform::log::error(kTarget, "orvik-keys listener unavailable ({}); retrying every 2 s", l.error().text());
        failed_before = true;
    }

    std::optional<user_errors::ShortcutError> handle_register(const RegisterCommand& c) {
        auto hotkey = ok::Hotkey::parse(c.hotkey);
        if (!hotkey) return parse_refusal("Failed to parse hotkey '" + c.hotkey + "': ", hotkey.error());
        for (const auto& [id, reg] : bindings.entries)
            if (id != c.id && can_match_same_state(reg.hotkey, *hotkey))
                return user_errors::ShortcutError{user_errors::ShortcutFailure::UsedBy,
                                                  "Failed to register hotkey: " + c.hotkey + " is already used by " + id, id};
        auto it = std::find_if(bindings.entries.begin(), bindings.entries.end(),
                               [&](const auto& e) { return e.first == c.id; });
        if (it != bindings.entries.end()) it->second = {*hotkey, c.hotkey};
        else bindings.entries.push_back({c.id, {*hotkey, c.hotkey}});
        held.erase(c.id);
        platform::log::debug(kTarget, "Registered orvik-keys shortcut: {} -> {}", c.id, c.hotkey);
        return std::nullopt;
    }

    void handle_unregister(const UnregisterCommand& c) {
        held.erase(c.id);
        auto it = std::find_if(bindings.entries.begin(), bindings.entries.end(),
                               [&](const auto& e) { return e.first == c.id; });
        if (it != bindings.entries.end()) {
            bindings.entries.erase(it);
            platform::log::debug(kTarget, "Unregistered orvik-keys shortcut: {}", c.id);
        }
    }

    // False on Shutdown.
    bool handle(ManagerCommand& command) {
        if (std::holds_alternative<ShutdownCommand>(command)) {
            platform::log::info(kTarget, "orvik-keys manager thread shutting down");
            return false;
        }
        std::optional<user_errors::ShortcutError> answer;
        Reply reply;
        if (auto* r = std::get_if<RegisterCommand>(&command)) {
            answer = handle_register(*r);
            reply = std::move(r->reply);
        } else if (auto* u = std::get_if<UnregisterCommand>(&command)) {
            handle_unregister(*u);
            reply = std::move(u->reply);
        }
        sorvi::fn_key::refresh(app, bindings, *blocked);
        reply.send(std::move(answer));
        return true;
    }

    void run() {
        platform::log::info(kTarget, "orvik-keys manager thread started");
        for (;;) {
            if (!listener) try_start_listener();
            if (listener) {
                auto next = listener->recv_timeout(std::chrono::steady_clock::now() + kEventWait);
                if (next.status == ok::KeyListener::Recv::event) {
                    dispatch_key_event(app, bindings, held, *next.event);
                    while (auto more = listener->try_recv()) dispatch_key_event(app, bindings, held, *more);
                } else if (next.status == ok::KeyListener::Recv::disconnected) {
                    platform::log::error(kTarget, "orvik-keys listener stopped ({}); restarting",
                                         ok::Error(ok::Error::Kind::event_loop_not_running).text());
                    app.layer->orvik_keys_listener_active.store(false);
                    listener.reset();
                    continue;
                }
                if (auto c = commands.try_recv()) {
                    if (!handle(*c)) break;
                } else if (commands.closed()) {
                    platform::log::info(kTarget, "Command channel disconnected, shutting down");
                    break;
                }
                continue;
            }
            bool timed_out = false;
            auto c = commands.recv_for(kCommandWait, &timed_out);
            if (c) {
                if (!handle(*c)) break;
            } else if (!timed_out) {
                platform::log::info(kTarget, "Command channel disconnected, shutting down");
                break;
            }
        }
        app.layer->orvik_keys_listener_active.store(false);
        platform::log::info(kTarget, "orvik-keys manager thread stopped");
        listener.reset();
        // Later senders fail; commands still queued lose their reply.
        commands.close();
        while (commands.try_recv()) {
        }
    }
};

// --- the dispatch -----------------------------------------------------------

struct Gesture {
    bool fn_space, command_or_control, dictation_held;
};
struct Action {
    std::optional<std::pair<std::string, bool>> binding;  // id, pressed
    std::optional<Gesture> gesture;
};

bool keys_agree(const RegisteredHotkey& reg, const KeyEvent& ev) {
    if (reg.hotkey.key) return ev.kind == KeyEvent::Kind::key && ev.key == reg.hotkey.key;
    return ev.kind == KeyEvent::Kind::modifier_change;
}

// The layer's own synthetic key, inside its quiet window.
bool own_synthetic_key(input::App& app, const Bindings& bindings, const KeyEvent& ev) {
    auto& layer = *app.layer;
    if (!(app.now_ms() + 1 < layer.synthetic_input_quiet_until_ms.load(std::memory_order_relaxed))) return false;
    std::uint16_t code;
    if (ev.kind == KeyEvent::Kind::modifier_change) {
        const std::uint32_t group = group_of(ev.changed_flag);
        for (const auto& [id, reg] : bindings.entries)
            if (reg.hotkey.modifiers.has(group)) return false;  // that modifier is someone's key
        code = modifier_key_code(ev.changed_flag);
    } else {
        if (!ev.key) return false;
        auto c = ok::key_code_of(*ev.key);
        if (!c) return false;
        code = *c;
    }
    std::lock_guard lk(layer.synthetic_mu);
    return layer.synthetic_codes.count(code) > 0;
}

}  // namespace

const RegisteredHotkey* Bindings::find(const std::string& id) const {
    for (const auto& [i, reg] : entries)
        if (i == id) return &reg;
    return nullptr;
}

bool can_match_same_state(const ok::Hotkey& a, const ok::Hotkey& b) {
    if (a.key != b.key) return false;
    if (a.modifiers.has(Modifiers::kFn) != b.modifiers.has(Modifiers::kFn)) return false;
    for (const auto& g : ok::kModifierGroups)
        if (a.modifiers.has(g.left | g.right) != b.modifiers.has(g.left | g.right)) return false;
    return true;
}

void dispatch_key_event(input::App& app, const Bindings& bindings, Held& held, const KeyEvent& ev) {
    if (own_synthetic_key(app, bindings, ev)) return;
    std::vector<Action> actions;
    if (ev.is_key_down) {
        for (const auto& [id, reg] : bindings.entries) {
            if (!reg.hotkey.modifiers.matches(ev.modifiers) || !keys_agree(reg, ev) || held.count(id)) continue;
            held.insert(id);
            actions.push_back({std::make_pair(id, true), std::nullopt});
        }
        if (actions.empty() && ev.kind == KeyEvent::Kind::key && ev.key && !ok::is_mouse_button(*ev.key) &&
            *ev.key != Key::CapsLock) {
            bool own_repeat = false;
            for (const auto& id : held)
                if (auto* reg = bindings.find(id); reg && reg->hotkey.key == ev.key) own_repeat = true;
            if (!own_repeat) {
                Gesture g{false, false, false};
                for (const auto& [id, reg] : bindings.entries)
                    if (is_dictation_id(id) && !reg.hotkey.key && *ev.key == Key::Space &&
                        reg.hotkey.modifiers.matches(ev.modifiers))
                        g.fn_space = true;
                g.command_or_control = ev.modifiers.has(Modifiers::kCmd | Modifiers::kCtrl);
                g.dictation_held = held.count(kTranscribe) || held.count(kTranscribePostProcess);
                actions.push_back({std::nullopt, g});
            }
        }
    } else {
        for (const auto& [id, reg] : bindings.entries) {
            if (!held.count(id)) continue;
            const bool releases = ev.kind == KeyEvent::Kind::key ? (reg.hotkey.key && reg.hotkey.key == ev.key)
                                                                 : !reg.hotkey.modifiers.matches(ev.modifiers);
            if (!releases) continue;
            held.erase(id);
            actions.push_back({std::make_pair(id, false), std::nullopt});
        }
    }
    for (const auto& a : actions) {
        if (a.binding) {
            const auto& [id, pressed] = *a.binding;
            const std::string text = bindings.find(id) ? bindings.find(id)->text : std::string();
            platform::log::debug(kTarget, "orvik-keys event: binding={}, hotkey={}, pressed={}", id, text, pressed);
            handler::handle_binding_event(app, id, text, pressed);
            continue;
        }
        const Gesture& g = *a.gesture;
        if (!g.fn_space && !g.command_or_control) app.layer->typed_key_count.fetch_add(1);
        auto audio = app.state->try_get<input::AudioRecording>();
        const bool recording = audio && audio->is_recording();
        auto coordinator = app.state->try_get<transcription_coordinator::TranscriptionCoordinator>();
        if ((g.dictation_held || recording) && coordinator) {
            const auto s = app.load_settings();
            const bool on = g.fn_space ? s.sorvi.gesture.fn_space_lock : s.sorvi.gesture.mis_press_guard;
            if (on) coordinator->send(transcription_coordinator::FnChord{!g.fn_space});
        }
    }
    if (ev.kind == KeyEvent::Kind::key && ev.is_key_down && (ev.key == Key::Return || ev.key == Key::KeypadEnter) &&
        app.wake_correction_watch)
        app.wake_correction_watch();
}

std::vector<settings::ShortcutBinding> startup_bindings(const settings::AppSettings& user) {
    std::vector<settings::ShortcutBinding> out;
    for (const auto& [id, def] : settings::default_bindings()) {
        if (id == kCancel) continue;
        if (id == kTranscribePostProcess && !user.post_process_enabled) continue;
        auto it = user.bindings.find(id);
        out.push_back(it != user.bindings.end() ? it->second : def);
    }
    return out;
}

void refused_at_init(const std::string& id, const std::string& why) {
    platform::log::error(kTarget, "Failed to register orvik-keys shortcut {} during init: {}", id, why);
}

std::expected<std::shared_ptr<OrvikKeysState>, std::string> start_manager(
    input::App& app, const std::vector<settings::ShortcutBinding>& bindings) {
    static std::mutex starting;
    std::lock_guard once(starting);
    if (auto running = app.state->try_get<OrvikKeysState>()) {
        for (const auto& b : bindings)
            if (auto r = send_command(*running, RegisterCommand{b.id, b.current_binding, {}}, "register"); !r)
                refused_at_init(b.id, r.error().text);
        return running;
    }
    auto [tx, rx] = platform::make_channel<ManagerCommand>();
    auto state = std::make_shared<OrvikKeysState>();
    state->command_sender = std::move(tx);
    try {
        auto manager = std::make_shared<Manager>(app, std::move(rx));
        // The bindings, then the listener, before the manager's thread: the
        // listener hears from here on with every binding in place, without
        // waiting for a new thread to be scheduled (on a busy machine a
        // turn through every runnable thread).
        for (const auto& b : bindings)
            if (auto refused = manager->handle_register(RegisterCommand{b.id, b.current_binding, {}}))
                refused_at_init(b.id, refused->text);
        sorvi::fn_key::refresh(app, manager->bindings, *manager->blocked);
        manager->try_start_listener();
        std::lock_guard lk(state->manager_thread_mu);
        state->manager_thread = platform::spawn_named("orvik-keys", [manager] { manager->run(); },
                                                      "orvik-keys manager thread panicked");
    } catch (const std::exception& e) {
        return std::unexpected(std::string("could not start the manager thread: ") + e.what());
    }
    // Another one managed meanwhile stays, and this one goes.
    if (!app.state->manage(state)) state = app.state->try_get<OrvikKeysState>();
    if (!state) return std::unexpected(std::string("the key listener's state could not be kept"));
    return state;
}

std::expected<void, std::string> init_shortcuts(input::App& app) {
    const auto user = settings::load_app_settings(*app.settings);
    auto state = start_manager(app, startup_bindings(user));
    if (!state) return std::unexpected(state.error());
    platform::log::info(kTarget, "orvik-keys shortcuts initialized");
    return {};
}

std::expected<void, user_errors::ShortcutError> register_shortcut(input::App& app, settings::ShortcutBinding binding) {
    auto state = app.state->try_get<OrvikKeysState>();
    if (!state) return std::unexpected(user_errors::ShortcutError{{}, "OrvikKeysState not initialized"});
    return send_command(*state, RegisterCommand{binding.id, binding.current_binding, {}}, "register");
}

std::expected<void, std::string> unregister_shortcut(input::App& app, settings::ShortcutBinding binding) {
    auto state = app.state->try_get<OrvikKeysState>();
    if (!state) return std::unexpected(std::string("OrvikKeysState not initialized"));
    if (auto r = send_command(*state, UnregisterCommand{binding.id, {}}, "unregister"); !r)
        return std::unexpected(std::move(r.error().text));
    return {};
}

user_errors::ShortcutError parse_refusal(const std::string& text, const ok::Error& e) {
    using F = user_errors::ShortcutFailure;
    using K = ok::Error::Kind;
    const F kind = e.kind() == K::empty_hotkey ? F::Empty
                   : e.kind() == K::invalid_format || e.kind() == K::unknown_key || e.kind() == K::unknown_modifier
                       ? F::NotKeys
                       : F::Failed;
    return {kind, text + e.text(), {}};
}

nlohmann::ordered_json key_event_payload(const KeyEvent& ev) {
    auto mods = nlohmann::ordered_json::array();
    for (const auto& g : ok::kModifierGroups)
        if (ev.modifiers.has(g.left) && ev.modifiers.has(g.right)) mods.push_back(g.word);
    if (ev.modifiers.has(Modifiers::kFn)) mods.push_back("fn");
    nlohmann::ordered_json j;
    j["modifiers"] = mods;
    if (ev.key) {
        std::string name(ok::key_name(*ev.key));
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        j["key"] = name;
    } else {
        j["key"] = nullptr;
    }
    j["is_key_down"] = ev.is_key_down;
    const ok::Hotkey h{ev.modifiers, ev.key};
    j["hotkey_string"] = (ev.key || !ev.modifiers.empty()) ? h.to_string() : std::string();
    return j;
}

}  // namespace shortcut::orvik_keys

OrvikKeysState::~OrvikKeysState() {
    recording_running->store(false);
    shortcut_recording.store(false);
    {
        std::lock_guard lk(command_sender_mu);
        command_sender.send(shortcut::orvik_keys::ShutdownCommand{});
        command_sender.reset();
    }
    {
        std::lock_guard lk(manager_thread_mu);
        if (manager_thread.joinable()) manager_thread.join();
    }
    {
        // The recording loop may hold the last reference to this state.
        std::lock_guard lk(recording_thread_mu);
        if (recording_thread.joinable()) {
            if (recording_thread.get_id() == std::this_thread::get_id()) recording_thread.detach();
            else recording_thread.join();
        }
    }
    std::lock_guard lk(recording_listener_mu);
    recording_listener.reset();
}
