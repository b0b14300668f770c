#pragma once
// The transcription coordinator as its senders see it: one thread fed by a
// queue of time-stamped inputs. Every source of a press (the key hooks, the
// signals, the forwarded actions, the commands) sends to it; it decides
// between tap, hold and double tap.
//
// The coordinator itself belongs to the dictation road; it derives from this
// class and is kept in the managed state under this type.
#include <chrono>
#include <string>
#include <variant>

#include "settings/enums.h"

namespace transcription_coordinator {

// A press or release of a dictation binding.
struct KeyInput {
    std::string binding_id;
    std::string trigger;  // the shortcut text as the hook reported it, or a source label
    std::chrono::nanoseconds hold_threshold{0};
    std::chrono::nanoseconds double_tap_window{0};
    bool pressed = false;
    bool external_request = false;  // true from the signal and command-line paths
    settings::ShortcutActivation activation = settings::ShortcutActivation::HoldOrDoubleTap;
    bool operator==(const KeyInput&) const = default;
};

// A key gesture while the dictation key is held: another key (other_key:
// cancel silently) or Space (lock the session hands-free).
struct KeyGesture {
    bool other_key = false;
    bool operator==(const KeyGesture&) const = default;
};

using CoordinatorInput = std::variant<KeyInput, KeyGesture>;

// Milliseconds of a setting as the duration a KeyInput carries.
inline std::chrono::nanoseconds setting_duration(std::uint64_t ms) {
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds((ms % 1000) * 1'000'000);
}

}  // namespace transcription_coordinator

class TranscriptionCoordinator {
public:
    virtual ~TranscriptionCoordinator() = default;
    // Stamps the input with the current monotonic time and queues it; never
    // waits for the coordinator. A closed queue logs "Transcription
    // coordinator channel closed" and drops the input.
    virtual void send(transcription_coordinator::CoordinatorInput input) = 0;
};
