/*
 * Watches secure input and keeps substitute hot keys for the bindings it blocks. A monitor thread
 * polls once a second and marks a hold sustained after 3 s; setting or clearing that flag leads to
 * reconcile_fallback, which compares the shadows in force with those the settings call for, then
 * publishes the status. Reconciling belongs on the main thread: reconcile_sync waits for it,
 * schedule_reconcile does not. The shared state is SecureInputState, split among small mutexes and
 * atomics, and a flag must be stored before the reconcile that reads it. Separately,
 * count_keyboard_events tallies what a fresh listener receives.
 */
#include "secure_input/secure_input.h"

#include <charconv>

#include "platform/shell/events.h"
#include "shortcut/input_init.h"
#include "input/json_util.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/input/key_listener.h"
#include "shortcut/global_shortcut.h"
#include "shortcut/handler.h"
#include "shortcut/hooks.h"

namespace secure_input::imp {
namespace {

namespace ok = ::orvik_keys;
constexpr const char* kTarget = "orvik_app_lib::secure_input::imp";
constexpr int kSustainSeconds = 3;
// Holds the quotes and the equals sign, so the pid's digits start right after the match.
constexpr std::string_view kPidKey = "\"kCGSSessionSecureInputPID\"=";

// Null when the application has no SecureInputState; the callers then do nothing, or report
// defaults.
std::shared_ptr<SecureInputState> state_of(input::App& app) { return app.state->try_get<SecureInputState>(); }

std::string decode_lossy(const std::string& bytes) {
    // Invalid UTF-8 bytes become U+FFFD.
    std::string out;
    size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the sequence length, 0 for a byte that cannot lead. Only one byte is
        // skipped on failure, so what follows a broken sequence survives: C3 41 gives U+FFFD and
        // then "A".
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(bytes, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

// A shadow to have in force: a copy of the binding whose current_binding is the widened text.
// degraded means that it fires for either side of a modifier where the user's binding names one.
struct Wanted {
    settings::ShortcutBinding shadow;
    bool degraded;
};

// The tray hook may be unset; the page's event goes out either way. Takes holder_mu and lists_mu
// through current_status, so neither may be held by the caller.
void publish(input::App& app) {
    if (app.sync_tray) app.sync_tray(app);
    emit_status_changed(app);
}

}  // namespace

// Goes by the key's name, compared without regard to ASCII case. The fallback and the diagnostic
// both use it, so they agree on what counts as a mouse key.
bool is_mouse_key(ok::Key key) {
    std::string name(ok::key_name(key));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name.size() > 4 && name.rfind("mouse", 0) == 0;
}

// The first line holding the key decides. For a line ending in "=412" the pid is 412 and the name
// is the last path component of that process's command. No digits, or a number beyond 32 bits,
// ends the search with no holder rather than trying later lines.
std::optional<Holder> find_secure_input_holder(input::App& app) {
    auto dump = app.secure_input->registry_dump();
    if (!dump) return std::nullopt;
    const std::string text = decode_lossy(*dump);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t at = line.find(kPidKey);
        if (at != std::string::npos) {
            const size_t digits_at = at + kPidKey.size();
            size_t d = digits_at;
            while (d < line.size() && line[d] >= '0' && line[d] <= '9') ++d;
            std::int32_t pid = 0;
            auto [ptr, ec] = std::from_chars(line.data() + digits_at, line.data() + d, pid);
            if (d == digits_at || ec != std::errc()) return std::nullopt;
            auto out = app.secure_input->process_command(pid);
            std::string name = out ? trim(decode_lossy(*out)) : std::string();
            // The pid is still reported when its process has gone or its command is blank.
            if (name.empty()) name = "(process no longer running)";
            else if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
            return Holder{name, pid};
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

void start_monitor(input::App& app) {
    auto st = state_of(app);
    // The exchange lets one caller through, even when several race. The thread keeps a plain
    // pointer to app, so app must outlive it.
    if (!st || st->monitor_started.exchange(true)) return;
    input::App* a = &app;
    st->monitor = platform::spawn_named("secure-input", [a] { run_monitor(*a); }, "secure-input monitor panicked");
}

void stop_monitor(input::App& app) {
    auto st = state_of(app);
    // Only waits: the loop ends when app.sleep returns false, so without the stop flag set first
    // this would block.
    if (st && st->monitor.joinable()) st->monitor.join();
}

void run_monitor(input::App& app) {
    platform::log::info(kTarget, "secure-input monitor started");
    while (app.sleep(std::chrono::seconds(1))) monitor_poll(app);
}

// Acts on edges: the exchange yields the previous poll's reading. A hold's start is logged and
// stored but not published; the page hears of it once it is sustained, or when it ends.
void monitor_poll(input::App& app) {
    auto st = state_of(app);
    if (!st) return;
    const bool on = app.secure_input->enabled();
    const bool was = st->enabled.exchange(on);
    if (on) {
        if (!was) {
            // Looked up once per hold, on the off-to-on edge, and before any lock is taken, so
            // status readers don't wait for the registry dump.
            auto holder = find_secure_input_holder(app);
            if (!holder) platform::log::info(kTarget, "SecureInput ENABLED (no visible holder)");
            else platform::log::info(kTarget, "SecureInput ENABLED (held by pid {} '{}')", holder->pid, holder->name);
            {
                std::lock_guard lk(st->since_mu);
                st->since = app.clock->now();
            }
            std::lock_guard lk(st->holder_mu);
            st->holder = holder;
        }
        std::optional<platform::Clock::steady_time> since;
        {
            std::lock_guard lk(st->since_mu);
            since = st->since;
        }
        if (st->sustained.load() || !since) return;
        // The difference is cut to whole seconds, so 2.9 s counts as 2 and waits for another poll,
        // while 3.0 s passes. The sustained check above keeps the activation to once per hold.
        if (std::chrono::duration_cast<std::chrono::seconds>(app.clock->now() - *since).count() < kSustainSeconds)
            return;
        platform::log::warn(kTarget, "SecureInput held for {}s — keyed shortcuts are blocked; activating fallback",
                            kSustainSeconds);
        // Stored before reconciling, because reconcile_fallback reads this flag to decide whether
        // shadows are wanted.
        st->sustained.store(true);
        reconcile_sync(app);
        return;
    }
    // Cleared at each poll that finds secure input off, so a blocked attempt noted between two off
    // polls is withdrawn too, and published below.
    const bool blocked_was = st->recorder_blocked.exchange(false);
    if (was) {
        platform::log::info(kTarget, "SecureInput DISABLED");
        {
            std::lock_guard lk(st->since_mu);
            st->since.reset();
        }
        std::lock_guard lk(st->holder_mu);
        st->holder.reset();
    }
    // With the flag now false, reconciling wants no shadows and removes those in force. It
    // publishes by itself, hence the return.
    if (st->sustained.exchange(false)) {
        reconcile_sync(app);
        return;
    }
    if (was || blocked_was) publish(app);
}

// Builds the wanted shadows from the settings, removes the old ones that no longer fit, registers
// the new ones and stores the outcome. Running it again with nothing changed leaves the registered
// hot keys alone, so it can be called after any change.
void reconcile_fallback(input::App& app) {
    auto st = state_of(app);
    if (!st) return;
    // Held to the end, so two runs cannot both take the old list and register the same shadows.
    // lists_mu is held only briefly at either end, which keeps status readers from waiting on
    // registrations.
    std::lock_guard reconcile(st->reconcile_mu);
    std::vector<settings::ShortcutBinding> old;
    {
        std::lock_guard lk(st->lists_mu);
        old = std::move(st->shadows);
        st->shadows.clear();
        st->covered.clear();
        st->degraded.clear();
        st->uncovered.clear();
    }
    const auto s = app.load_settings();
    const bool initialized = commands::shortcuts_initialized(app);
    // All three must hold; otherwise wanted stays empty, and the same code below takes the
    // fallback down.
    const bool active = st->sustained.load() && initialized &&
                        shortcut::active_implementation(app) == settings::KeyboardImplementation::OrvikKeys;
    std::vector<Wanted> wanted;
    std::vector<std::string> uncovered, covered, degraded;
    int immune = 0;
    if (active) {
        for (const auto& [id, binding] : s.bindings) {
            // Cancel is shadowed only while a recording runs; set_recording_active asks for a new
            // reconcile when that changes.
            if (id == shortcut::kCancel && !st->recording_active.load()) continue;
            if (id == shortcut::kTranscribePostProcess && !s.post_process_enabled) continue;
            auto h = ok::Hotkey::parse(binding.current_binding);
            if (!h) {
                platform::log::warn(kTarget, "SecureInput fallback: '{}' has unparseable binding '{}', skipping", id,
                                    binding.current_binding);
                uncovered.push_back(id);
                continue;
            }
            // Immune bindings are counted for the log alone and appear in none of the status
            // lists.
            if (!h->key) {
                platform::log::debug(kTarget,
                                     "SecureInput fallback: '{}' ('{}') is modifier-only — immune, no shadow needed",
                                     id, binding.current_binding);
                ++immune;
                continue;
            }
            if (is_mouse_key(*h->key)) {
                platform::log::debug(kTarget,
                                     "SecureInput fallback: '{}' ('{}') is mouse-based — immune, no shadow needed",
                                     id, binding.current_binding);
                ++immune;
                continue;
            }
            if (h->modifiers.has(ok::Modifiers::kFn)) {
                platform::log::warn(kTarget, "SecureInput fallback: '{}' ('{}') cannot be expressed via Carbon", id,
                                    binding.current_binding);
                uncovered.push_back(id);
                continue;
            }
            ok::Hotkey widened = *h;
            bool is_degraded = false;
            for (const auto& g : ok::kModifierGroups) {
                const bool l = h->modifiers.has(g.left), r = h->modifiers.has(g.right);
                // Either side present sets both bits; exactly one side present also marks the
                // shadow degraded. A left-only modifier thus becomes left or right and is
                // degraded, while a binding that already has both sides is unchanged and counts as
                // covered.
                if (l || r) widened.modifiers.bits |= g.left | g.right;
                if (l != r) is_degraded = true;
            }
            settings::ShortcutBinding shadow = binding;
            shadow.current_binding = widened.to_string();
            wanted.push_back({shadow, is_degraded});
        }
    }
    // Compares the id and the widened text, so a rebound shortcut loses its old shadow and gets a
    // new one.
    auto stays = [&](const settings::ShortcutBinding& b) {
        for (const auto& w : wanted)
            if (w.shadow.id == b.id && w.shadow.current_binding == b.current_binding) return true;
        return false;
    };
    std::vector<settings::ShortcutBinding> remove, kept;
    for (const auto& o : old) (stays(o) ? kept : remove).push_back(o);
    if (!remove.empty())
        platform::log::info(kTarget, "SecureInput fallback reconciling: removing {} Carbon shadow(s), keeping {}",
                            remove.size(), kept.size());
    // Removals come before registrations, so a combination that moves from one binding to another
    // is released before it is claimed.
    for (const auto& r : remove)
        if (auto u = shortcut::global_shortcut::unregister_shortcut(app, r); !u)
            platform::log::warn(kTarget, "SecureInput fallback: failed to unregister '{}': {}", r.current_binding,
                                u.error());
    std::vector<settings::ShortcutBinding> shadows;
    for (const auto& w : wanted) {
        bool in_force = false;
        for (const auto& k : kept) in_force |= k.id == w.shadow.id && k.current_binding == w.shadow.current_binding;
        if (in_force) {
            platform::log::debug(kTarget, "SecureInput fallback: '{}' still registered via Carbon as '{}', left untouched",
                                 w.shadow.id, w.shadow.current_binding);
        } else if (auto r = shortcut::global_shortcut::register_shortcut(app, w.shadow); r) {
            platform::log::info(kTarget, "SecureInput fallback: '{}' registered via Carbon as '{}'{}", w.shadow.id,
                                w.shadow.current_binding, w.degraded ? " (widened to either side)" : "");
        } else {
            platform::log::warn(kTarget, "SecureInput fallback: could not cover '{}' ('{}'): {}", w.shadow.id,
                                w.shadow.current_binding, r.error().text);
            // Left out of shadows, so a later run will not unregister it but will try to register
            // it again.
            uncovered.push_back(w.shadow.id);
            continue;
        }
        shadows.push_back(w.shadow);
        (w.degraded ? degraded : covered).push_back(w.shadow.id);
    }
    if (active) {
        platform::log::info(kTarget, "SecureInput fallback active: {} covered, {} degraded, {} uncovered, {} immune (user impact: {})",
                            covered.size(), degraded.size(), uncovered.size(), immune,
                            !degraded.empty() || !uncovered.empty());
    } else if (st->sustained.load() && !initialized) {
        platform::log::debug(kTarget, "SecureInput fallback deferred until shortcuts are initialized");
    }
    {
        // This scope must close before publish, which locks lists_mu again to read the lists; the
        // mutex is not recursive.
        std::lock_guard lk(st->lists_mu);
        st->shadows = std::move(shadows);
        st->covered = std::move(covered);
        st->degraded = std::move(degraded);
        st->uncovered = std::move(uncovered);
    }
    publish(app);
}

// Returns without waiting for the reconcile; a refused post is only logged.
void schedule_reconcile(input::App& app) {
    input::App* a = &app;
    if (!app.main_thread->post([a] { reconcile_fallback(*a); }))
        platform::log::warn(kTarget, "SecureInput fallback: reconcile not scheduled ({})",
                            platform::shell::to_string(platform::shell::MainThreadError::Refused));
}

void reconcile_sync(input::App& app) {
    // On the main thread it runs directly: posting and then waiting would block the very thread
    // that has to run the task.
    if (app.main_thread->is_main_thread()) {
        reconcile_fallback(app);
        return;
    }
    auto [tx, rx] = platform::make_channel<int>();
    input::App* a = &app;
    if (!app.main_thread->post([a, tx]() mutable {
            reconcile_fallback(*a);
            tx.send(1);
        })) {
        platform::log::warn(kTarget, "SecureInput fallback: reconcile not scheduled ({})",
                            platform::shell::to_string(platform::shell::MainThreadError::Refused));
        return;
    }
    // Gives up this side's sender, leaving the task's copy as the only one. If the task is
    // destroyed unrun, its copy goes too and recv returns instead of waiting forever.
    tx.reset();
    rx.recv();  // the task ran, or was dropped unrun
}

void set_recording_active(input::App& app, bool active) {
    auto st = state_of(app);
    if (!st) return;
    // Stored first, so the scheduled run sees the new value. Without a sustained hold there are no
    // shadows to adjust, and the flag is simply kept for the next activation.
    st->recording_active.store(active);
    if (st->sustained.load()) schedule_reconcile(app);
}

void note_recording_blocked(input::App& app) {
    auto st = state_of(app);
    // Repeated attempts warn and publish once, until the monitor finds secure input off and clears
    // the flag.
    if (!st || st->recorder_blocked.exchange(true)) return;
    platform::log::warn(kTarget, "SecureInput: shortcut recording attempt blocked — surfacing warning");
    publish(app);
}

// enabled is read live, the rest is what the monitor and the last reconcile stored, so for up to
// about a second enabled may be true with no culprit yet. The two locks are taken in turn, never
// nested.
SecureInputStatus current_status(input::App& app) {
    SecureInputStatus s;
    s.enabled = app.secure_input->enabled();
    auto st = state_of(app);
    if (!st) return s;
    {
        std::lock_guard lk(st->holder_mu);
        if (st->holder) {
            s.culprit_pid = st->holder->pid;
            s.culprit_name = st->holder->name;
        }
    }
    {
        std::lock_guard lk(st->lists_mu);
        s.sustained = st->sustained.load();
        s.fallback_active = !st->shadows.empty();
        s.covered_bindings = st->covered;
        s.degraded_bindings = st->degraded;
        s.uncovered_bindings = st->uncovered;
    }
    s.recorder_blocked = st->recorder_blocked.load();
    return s;
}

// An ordered object keeps the keys in the order written here, the order describe.cpp gives the
// page. Empty optionals become null, so every key is present.
nlohmann::ordered_json SecureInputStatus::json() const {
    nlohmann::ordered_json j;
    j["enabled"] = enabled;
    j["sustained"] = sustained;
    j["culprit_pid"] = input::or_null(culprit_pid);
    j["culprit_name"] = input::or_null(culprit_name);
    j["fallback_active"] = fallback_active;
    j["covered_bindings"] = covered_bindings;
    j["degraded_bindings"] = degraded_bindings;
    j["uncovered_bindings"] = uncovered_bindings;
    j["recorder_blocked"] = recorder_blocked;
    return j;
}

std::string SecureInputStatus::to_json() const { return json().dump(); }

// A failed emit is logged and swallowed, so it does not end the monitor thread or a reconcile.
void emit_status_changed(input::App& app) {
    try {
        app.events->emit("secure-input-changed", input::plain(current_status(app).json()));
    } catch (const std::exception& e) {
        platform::log::error(kTarget, "Failed to emit secure-input-changed: {}", e.what());
    }
}

SecureInputStatus get_secure_input_status(input::App& app) { return current_status(app); }

// ---- keyboard diagnostic ----------------------------------------------------

std::uint32_t diagnostic_seconds(std::optional<std::uint32_t> requested) {
    if (!requested) return 10;
    // A request is pulled into 3 to 30 s: 1 becomes 3, 12 stays 12, 60 becomes 30.
    return std::clamp<std::uint32_t>(*requested, 3, 30);
}

nlohmann::ordered_json KeyboardDiagnosticReport::json() const {
    nlohmann::ordered_json j;
    j["secure_input_enabled"] = secure_input_enabled;
    j["culprit_pid"] = input::or_null(culprit_pid);
    j["culprit_name"] = input::or_null(culprit_name);
    j["key_down"] = key_down;
    j["key_up"] = key_up;
    j["flags_changed"] = flags_changed;
    j["mouse"] = mouse;
    j["duration_ms"] = duration_ms;
    return j;
}

// Blocks its thread for the whole window, which is why run_keyboard_diagnostic puts it on the
// blocking pool. Only failing to create the listener gives an error; a window without events
// returns zero counts.
std::expected<KeyboardDiagnosticReport, std::string> count_keyboard_events(input::App& app, std::uint32_t seconds) {
    auto listener = ok::start_listener(*app.desktop);
    if (!listener) return std::unexpected("Failed to create keyboard listener: " + listener.error().text());
    KeyboardDiagnosticReport r;
    const bool on_at_start = app.secure_input->enabled();
    const auto start = app.clock->now();
    const auto deadline = start + std::chrono::seconds(seconds);
    // The order of the tests matters: a missing key is ruled out before it is read, and mouse
    // buttons are taken out before the split into down and up.
    const auto count = [&r](const auto& ev) {
        if (!ev.key) ++r.flags_changed;
        else if (is_mouse_key(*ev.key)) ++r.mouse;
        else if (ev.is_key_down) ++r.key_down;
        else ++r.key_up;
    };
    while (app.clock->now() < deadline) {
        auto ev = (*listener)->try_recv();
        if (!ev) {
            // The pause keeps an idle wait from spinning; while events are queued it is skipped.
            app.clock->sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        count(*ev);
    }
    // Events queued before the deadline count even when this thread was late
    // to read them.
    while (auto ev = (*listener)->try_recv()) count(*ev);
    // Read at both ends, so a hold that began or ended during the window still shows. The holder
    // is looked up afterwards and may be empty if the hold is over.
    r.secure_input_enabled = on_at_start || app.secure_input->enabled();
    if (r.secure_input_enabled)
        if (auto h = find_secure_input_holder(app)) {
            r.culprit_pid = h->pid;
            r.culprit_name = h->name;
        }
    platform::log::info(kTarget, "keyboard diagnostic: secure_input={} key_down={} key_up={} flags_changed={} mouse={}",
                        r.secure_input_enabled, r.key_down, r.key_up, r.flags_changed, r.mouse);
    const auto elapsed = app.clock->now() - start;
    // A negative difference would wrap to a huge unsigned number, so it is reported as 0.
    r.duration_ms = elapsed.count() < 0
                        ? 0
                        : static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    listener->reset();
    return r;
}

// An exception thrown while counting comes out of get and is turned into the error text, so the
// caller has one way of failing to handle.
std::expected<KeyboardDiagnosticReport, std::string> run_keyboard_diagnostic(input::App& app,
                                                                             std::optional<std::uint32_t> duration_secs) {
    const std::uint32_t seconds = diagnostic_seconds(duration_secs);
    input::App* a = &app;
    auto task = app.runtime->spawn_blocking([a, seconds] { return count_keyboard_events(*a, seconds); });
    try {
        return task.get();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("Diagnostic task failed: ") + e.what());
    }
}

}  // namespace secure_input::imp
