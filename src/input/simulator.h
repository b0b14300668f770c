#pragma once
// The input simulator state: the key synthesiser in the managed state
// behind a lock, created by initialize_input_simulator. Every step that
// presses keys or types holds the lock for the whole step, and marks the
// keys it sends as the layer's own (the dispatch then ignores them for a
// short quiet window).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "input/app.h"
#include "platform/input/key_synth.h"

namespace input {

struct InputSimulatorState {
    std::mutex mu;
    std::shared_ptr<platform::input::KeySynth> synth;
};

// A locked simulator, for the span of one step.
class LockedSimulator {
public:
    LockedSimulator(App& app, std::shared_ptr<InputSimulatorState> state);
    // Sends one key; first opens the quiet window and notes the key's code.
    std::expected<void, std::string> key(const platform::input::SynthKey& key, platform::input::KeyDirection dir);
    std::expected<bool, std::string> fast_text(std::string_view text);
    platform::input::KeySynth& synth() { return *state_->synth; }

private:
    App& app_;
    std::shared_ptr<InputSimulatorState> state_;
    std::unique_lock<std::mutex> lock_;
};

// The errors of a step whose simulator is missing.
inline constexpr const char* kSimulatorMissing = "Input simulator state is not initialized";

// How long a paste waits for the desktop to let the simulator's keys
// through (a consent dialog the user has not answered yet).
inline constexpr std::chrono::seconds kSimulatorReadyBound{30};

// Waits, off the main thread, until the simulator may send keys: the
// reason when the desktop refused them, did not answer within the bound,
// or the program is stopping. No simulator is left to the steps to report.
std::expected<void, std::string> wait_simulator_ready(App& app);

// Takes the simulator lock of the managed state.
std::expected<LockedSimulator, std::string> lock_simulator(App& app);

// Opens the quiet window for one synthetic key (now + 251 ms on the
// layer's clock) and adds its code to the window's set.
void note_synthetic_key(App& app, std::optional<std::uint16_t> code);

}  // namespace input
