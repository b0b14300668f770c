#pragma once
// The handle of the transcription coordinator: the one thread that turns
// presses, releases, signals, forwarded actions and cancellations into
// dictation starts and stops. Every source of an input (the key hooks, the
// signals, the forwarded actions, the commands, the overlay) sends to it; it
// decides between tap, hold and double tap. The handle holds the sending end
// of the coordinator's input channel; the coordinator's loop (the body) is
// the dictation flow's. Looked up in the managed state, absent before setup
// registered it; tests of a sender register a recording subclass.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "settings/enums.h"

namespace transcription_coordinator {

inline constexpr std::string_view kTarget = "orvik_app_lib::transcription_coordinator";

// A press or release of a dictation binding.
struct Press {
    std::string binding_id;
    std::string source;  // the shortcut text as the hook reported it, or a source label
    std::chrono::milliseconds hold_threshold{0};
    std::chrono::milliseconds double_tap_window{0};
    bool pressed = true;
    bool remote = false;  // presses from signals, second launches and commands
    settings::ShortcutActivation activation = settings::ShortcutActivation::Toggle;
    bool operator==(const Press&) const = default;
};

struct Cancelled {
    bool recording_was_active = false;
    platform::Clock::steady_time at{};
    bool operator==(const Cancelled&) const = default;
};

// The end of a stopped take's processing (its session guard's drop).
struct PipelineDrained {
    bool operator==(const PipelineDrained&) const = default;
};

// A key pressed while the dictation key is held: Space (mis_press false:
// lock hands-free) or another key (mis_press true: cancel silently).
struct FnChord {
    bool mis_press = false;
    bool operator==(const FnChord&) const = default;
};

// The overlay's stop button.
struct StopRecording {
    bool operator==(const StopRecording&) const = default;
};

using CoordinatorInput = std::variant<Press, Cancelled, PipelineDrained, FnChord, StopRecording>;

// An input stamped with the monotonic clock when it was sent.
struct TimedInput {
    CoordinatorInput input;
    platform::Clock::steady_time at{};
};

class TranscriptionCoordinator {
public:
    using Body = std::function<void(platform::Receiver<TimedInput>)>;

    TranscriptionCoordinator() = default;
    virtual ~TranscriptionCoordinator() = default;

    // Starts the coordinator's (unnamed) thread running `body` over the
    // input channel. Ends the process ("failed to spawn thread") when no
    // thread can be started.
    static std::shared_ptr<TranscriptionCoordinator> start(Body body);

    // Stamps the input and sends it; never waits for the coordinator. When
    // the channel is closed logs the warning "Transcription coordinator
    // channel closed" and drops it.
    virtual void send(CoordinatorInput input);

    // Releases this handle's sending end; when it was the last, the channel
    // closes and the coordinator's thread ends by itself. No join.
    void stop();

private:
    std::mutex mu_;
    platform::Sender<TimedInput> sender_;
};

}  // namespace transcription_coordinator
