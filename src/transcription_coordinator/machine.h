#pragma once
// The coordinator's state machine: every press, release, cancellation and
// drain of a dictation goes through `handle` in arrival order, and the tap
// wait of a double-tap session through `fire_timers`, both with the
// monotonic time of the coordinator's loop. It runs the start, stop and
// cancel effects through the ports below and reports the phases the page
// follows ("recording-state-event").
//
// One thread owns a Machine; nothing in it is shared.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "settings/enums.h"
#include "transcription_coordinator/coordinator.h"

namespace transcription_coordinator {

using Instant = platform::Clock::steady_time;

enum class RecordingPhase { Started, Locked, Stopped, Cancelled };
// "started", "locked", "stopped", "cancelled".
std::string_view phase_value(RecordingPhase p);
// "Started", "Locked", "Stopped", "Cancelled".
std::string_view phase_log_name(RecordingPhase p);

// One entry of the action table: what a binding's start and stop do.
struct Action {
    std::function<void(const std::string& binding_id, const std::string& source)> start;
    std::function<void(const std::string& binding_id, const std::string& source)> stop;
};
using ActionMap = std::map<std::string, Action, std::less<>>;

struct MachinePorts {
    ActionMap actions;
    // The audio recording manager's is-recording flag, read after a start.
    std::function<bool()> is_recording;
    // The application's cancel operation.
    std::function<void()> cancel_operation;
    std::function<void(RecordingPhase)> emit_phase;
    // The latency record's key-down and key-up stamps.
    std::function<void(Instant)> stamp_key_down;
    std::function<void(Instant)> stamp_key_up;
};

enum class CoordinatorPhase { Idle, Recording, Processing };

struct KeySession {
    std::string source;
    Instant started_at{};
    std::chrono::nanoseconds double_tap_window{0};
    bool locked = false;
    std::optional<Instant> locked_at;
    std::optional<Instant> tap_deadline;
    settings::ShortcutActivation activation = settings::ShortcutActivation::Toggle;
};

struct RememberedPress {
    std::string binding_id;
    std::string source;
    Instant remembered_at{};
    bool start_locked = false;
    settings::ShortcutActivation activation = settings::ShortcutActivation::Toggle;
    // The press's own double-tap window, used when it starts at the drain.
    std::chrono::nanoseconds double_tap_window{0};
};

class Machine {
public:
    explicit Machine(MachinePorts ports) : ports_(std::move(ports)) {}

    void handle(const CoordinatorInput& msg, Instant now);
    void fire_timers(Instant now);
    // The next tap deadline, if a session waits for a second press.
    std::optional<Instant> next_deadline() const;

    CoordinatorPhase phase() const { return phase_; }
    const std::string& recording_binding() const { return binding_; }
    const std::optional<KeySession>& session() const { return session_; }
    const std::optional<RememberedPress>& remembered() const { return remembered_; }
    std::uint32_t suppressed_cancels() const { return suppressed_cancels_; }

private:
    enum class EffectKind { Start, Stop, Cancel };
    struct Effect {
        EffectKind kind;
        std::string binding_id, source;
        Instant at{};
        bool mis_press = false;
    };

    bool locked_now() const;
    std::optional<Effect> on_press_or_release(const Press& in, Instant now);
    std::optional<Effect> on_release_with_hold(const Press& in, Instant now);
    std::optional<Effect> stop(std::string binding, std::string source, Instant now);
    Effect soft_cancel(bool mis_press);
    void run(const Effect& e);
    void run_inner(const Effect& e);
    void emit(RecordingPhase p);
    void reset();

    MachinePorts ports_;
    CoordinatorPhase phase_ = CoordinatorPhase::Idle;
    std::string binding_;  // in phase recording
    std::optional<KeySession> session_;
    std::optional<RememberedPress> remembered_;
    std::optional<Instant> last_press_at_;
    std::optional<Instant> processing_since_;
    std::uint32_t suppressed_cancels_ = 0;
};

// The coordinator's loop over its channel: fires the due timers, waits until
// the next tap deadline or the next input, and hands each input to the
// machine with the clock's time. Ends when the channel closes.
void run_loop(Machine& machine, platform::Receiver<TimedInput>& rx, platform::Clock& clock);

}  // namespace transcription_coordinator
