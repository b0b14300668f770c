#pragma once
// Secure keyboard entry: while another process holds it, key presses no
// longer reach the key listener. A monitor polls it every second; once it has
// lasted 3 s ("sustained") with the key listener as the hook, each affected
// binding is shadowed through the global-shortcut service, whose hot keys
// still fire, and the shadows go again when it ends. The page and the tray
// read a status record; "secure-input-changed" tells them when it changes.
// Linux has no secure entry: its monitor never sees it on.
//
// The keyboard diagnostic counts, for a few seconds, what a fresh listener
// receives by kind, with the secure-input state.
#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "input/app.h"
#include "platform/input/orvik_keys.h"
#include "settings/app_settings.h"

namespace secure_input::imp {

struct Holder {
    std::string name;
    std::int32_t pid = 0;
    bool operator==(const Holder&) const = default;
};

struct SecureInputState {
    std::mutex since_mu;
    std::optional<platform::Clock::steady_time> since;
    std::mutex holder_mu;
    std::optional<Holder> holder;
    std::mutex lists_mu;
    std::vector<settings::ShortcutBinding> shadows;
    std::vector<std::string> covered, degraded, uncovered;
    std::mutex reconcile_mu;
    std::atomic<bool> enabled{false};
    std::atomic<bool> sustained{false};
    std::atomic<bool> recorder_blocked{false};
    std::atomic<bool> recording_active{false};
    std::atomic<bool> monitor_started{false};
    std::thread monitor;  // joined by stop_monitor (tests)
};

struct SecureInputStatus {
    bool enabled = false;
    bool sustained = false;
    std::optional<std::int32_t> culprit_pid;
    std::optional<std::string> culprit_name;
    bool fallback_active = false;
    std::vector<std::string> covered_bindings, degraded_bindings, uncovered_bindings;
    bool recorder_blocked = false;
    std::string to_json() const;
    nlohmann::ordered_json json() const;
};

// Starts the monitor once (the first call of the application's life).
void start_monitor(input::App& app);
void run_monitor(input::App& app);
// One poll of the monitor (run_monitor polls once a second).
void monitor_poll(input::App& app);
// Ends the monitor (only for tests: set app.stopping first).
void stop_monitor(input::App& app);

// The holder from the registry dump and the process table.
std::optional<Holder> find_secure_input_holder(input::App& app);
bool is_mouse_key(::orvik_keys::Key key);

void reconcile_fallback(input::App& app);  // main thread
void schedule_reconcile(input::App& app);
void reconcile_sync(input::App& app);
void set_recording_active(input::App& app, bool active);
void note_recording_blocked(input::App& app);
SecureInputStatus current_status(input::App& app);
void emit_status_changed(input::App& app);

// Command get_secure_input_status.
SecureInputStatus get_secure_input_status(input::App& app);

struct KeyboardDiagnosticReport {
    bool secure_input_enabled = false;
    std::optional<std::int32_t> culprit_pid;
    std::optional<std::string> culprit_name;
    std::uint32_t key_down = 0, key_up = 0, flags_changed = 0, mouse = 0;
    std::uint32_t duration_ms = 0;
    nlohmann::ordered_json json() const;
};

// Command run_keyboard_diagnostic: counts on the blocking pool and waits.
std::expected<KeyboardDiagnosticReport, std::string> run_keyboard_diagnostic(input::App& app,
                                                                             std::optional<std::uint32_t> duration_secs);
// The counting itself.
std::expected<KeyboardDiagnosticReport, std::string> count_keyboard_events(input::App& app, std::uint32_t seconds);
std::uint32_t diagnostic_seconds(std::optional<std::uint32_t> requested);

}  // namespace secure_input::imp
