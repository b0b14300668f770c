#pragma once
// The handle of the transcription coordinator: the one thread that turns
// presses, releases, signals, forwarded actions and cancellations into
// dictation starts and stops. The handle holds the sending end of the
// coordinator's input channel; the coordinator's loop (the body) is the
// dictation flow's. Looked up in the managed state, absent before setup
// registered it.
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

struct Press {
    std::string binding_id;
    std::string source;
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

using CoordinatorInput = std::variant<Press, Cancelled>;

// An input stamped with the monotonic clock when it was sent.
struct TimedInput {
    CoordinatorInput input;
    platform::Clock::steady_time at{};
};

class TranscriptionCoordinator {
public:
    using Body = std::function<void(platform::Receiver<TimedInput>)>;

    // Starts the coordinator's (unnamed) thread running `body` over the
    // input channel. Ends the process ("failed to spawn thread") when no
    // thread can be started.
    static std::shared_ptr<TranscriptionCoordinator> start(Body body);

    // Stamps the input and sends it; when the channel is closed logs the
    // warning "Transcription coordinator channel closed" and drops it.
    void send(CoordinatorInput input);

    // Releases this handle's sending end; when it was the last, the channel
    // closes and the coordinator's thread ends by itself. No join.
    void stop();

private:
    std::mutex mu_;
    platform::Sender<TimedInput> sender_;
};

}  // namespace transcription_coordinator
