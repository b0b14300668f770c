#pragma once
// The key-listener backend: a manager thread owns the table of registered
// bindings and the running listener; callers register and unregister
// through its command channel and wait for the answer. It restarts the
// listener every 2 s while it cannot run, and hands every key event to the
// dispatch, which matches it to the bindings and calls the binding handler.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "input/app.h"
#include "platform/base/channel.h"
#include "platform/input/key_listener.h"
#include "settings/app_settings.h"
#include "user_errors/user_errors.h"

namespace shortcut::orvik_keys {

using Reply = platform::Sender<std::optional<user_errors::ShortcutError>>;  // none: success

struct RegisterCommand {
    std::string id;
    std::string hotkey;
    Reply reply;
};
struct UnregisterCommand {
    std::string id;
    Reply reply;
};
struct ShutdownCommand {};
using ManagerCommand = std::variant<RegisterCommand, UnregisterCommand, ShutdownCommand>;

// One registered binding: parsed hotkey and the text it was registered with.
struct RegisteredHotkey {
    ::orvik_keys::Hotkey hotkey;
    std::string text;
};
// The manager's tables, in registration order where order matters.
struct Bindings {
    std::vector<std::pair<std::string, RegisteredHotkey>> entries;
    const RegisteredHotkey* find(const std::string& id) const;
};
using Held = std::unordered_set<std::string>;

}  // namespace shortcut::orvik_keys

// The backend's managed state.
struct OrvikKeysState {
    std::shared_ptr<std::atomic<bool>> recording_running = std::make_shared<std::atomic<bool>>(false);
    std::mutex command_sender_mu;
    platform::Sender<shortcut::orvik_keys::ManagerCommand> command_sender;
    std::mutex manager_thread_mu;
    std::thread manager_thread;
    std::mutex recording_listener_mu;
    std::unique_ptr<::orvik_keys::KeyListener> recording_listener;
    std::mutex recording_binding_id_mu;
    std::optional<std::string> recording_binding_id;
    std::atomic<bool> shortcut_recording{false};
    // The recording loop's thread (joined when the state goes).
    std::mutex recording_thread_mu;
    std::thread recording_thread;

    // Tearing the state down: shuts the manager down and joins it.
    ~OrvikKeysState();
};

namespace shortcut::orvik_keys {

// Starts the manager with `bindings` registered and its listener started, and
// manages its state; a manager that runs already gets the bindings
// registered. The managed state.
std::expected<std::shared_ptr<OrvikKeysState>, std::string> start_manager(
    input::App& app, const std::vector<settings::ShortcutBinding>& bindings = {});
// Starts the manager, unless it runs, and registers the start-up bindings.
std::expected<void, std::string> init_shortcuts(input::App& app);
std::expected<void, user_errors::ShortcutError> register_shortcut(input::App& app, settings::ShortcutBinding binding);
std::expected<void, std::string> unregister_shortcut(input::App& app, settings::ShortcutBinding binding);

// Hotkey text the key listener does not read, as a refusal of that kind
// (`text` before the parser's own).
user_errors::ShortcutError parse_refusal(const std::string& text, const ::orvik_keys::Error& e);

// Whether a new hotkey can fire on a key state that an existing one fires
// on: the same key (or both none), the same fn, and each modifier group held
// by both or by neither.
bool can_match_same_state(const ::orvik_keys::Hotkey& a, const ::orvik_keys::Hotkey& b);

// The dispatch of one listener event (on the manager thread).
void dispatch_key_event(input::App& app, const Bindings& bindings, Held& held, const ::orvik_keys::KeyEvent& event);

// The payload of "orvik-keys-event".
nlohmann::ordered_json key_event_payload(const ::orvik_keys::KeyEvent& event);

// The start-up walk shared by both hooks: the default ids, "cancel" skipped,
// "transcribe_with_post_process" only with post-processing on, the user's
// binding where there is one.
std::vector<settings::ShortcutBinding> startup_bindings(const settings::AppSettings& user);

}  // namespace shortcut::orvik_keys
