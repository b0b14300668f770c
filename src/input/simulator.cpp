/*
 * Sends synthetic keys and text through a shared synthesiser, one locked step at a time. A caller
 * may first wait for the desktop's consent, which takes no simulator lock, then gets a
 * LockedSimulator that holds the mutex until it is destroyed. Its sends go through
 * note_synthetic_key, so the quiet window is already open when the event is sent.
 */
#include "input/simulator.h"

#include "platform/base/log.h"

namespace input {

void note_synthetic_key(App& app, std::optional<std::uint16_t> code) {
    auto& layer = *app.layer;
    const std::uint64_t now = app.now_ms();
    std::lock_guard lk(layer.synthetic_mu);
    // With a last send at 1000 the end is 1251: a key at 1249 joins the window's codes, one at
    // 1250 clears them first.
    if (!(now + 1 < layer.synthetic_input_quiet_until_ms.load(std::memory_order_relaxed)))
        layer.synthetic_codes.clear();  // a new window
    if (code) layer.synthetic_codes.insert(*code);
    layer.synthetic_input_quiet_until_ms.store(now + 251, std::memory_order_relaxed);
}

// Members initialise in declaration order, so state_ is set before lock_ uses its mutex;
// destruction runs in reverse, unlocking before the state can be freed.
LockedSimulator::LockedSimulator(App& app, std::shared_ptr<InputSimulatorState> state)
    : app_(app), state_(std::move(state)), lock_(state_->mu) {}

std::expected<void, std::string> LockedSimulator::key(const platform::input::SynthKey& key,
                                                      platform::input::KeyDirection dir) {
    note_synthetic_key(app_, state_->synth->landing_code(key));
    return state_->synth->key(key, dir);
}

std::expected<bool, std::string> LockedSimulator::fast_text(std::string_view text) {
    // Text has no single key code, so this only extends the window.
    note_synthetic_key(app_, std::nullopt);
    return state_->synth->fast_text(text);
}

std::expected<void, std::string> wait_simulator_ready(App& app) {
    auto state = app.state->try_get<InputSimulatorState>();
    if (!state || !state->synth) return {};
    const std::shared_ptr<platform::input::KeySynth> synth = state->synth;
    auto r = synth->ready(std::chrono::milliseconds(0));
    if (!r) return std::unexpected(r.error());
    if (*r) return {};
    platform::log::info("orvik_app_lib::input", "Waiting up to {} s for the desktop to allow the keys",
                        kSimulatorReadyBound.count());
    const auto end = std::chrono::steady_clock::now() + kSimulatorReadyBound;
    // Short slices let a stop end the wait early.
    while (!app.stopped() && std::chrono::steady_clock::now() < end) {
        r = synth->ready(std::chrono::milliseconds(100));
        if (!r) return std::unexpected(r.error());
        if (*r) return {};
    }
    if (app.stopped()) return std::unexpected(std::string("the program is stopping"));
    return std::unexpected("the desktop has not allowed the keys in " + std::to_string(kSimulatorReadyBound.count()) +
                           " s (its consent dialog is unanswered)");
}

std::expected<LockedSimulator, std::string> lock_simulator(App& app) {
    auto state = app.state->try_get<InputSimulatorState>();
    if (!state || !state->synth) return std::unexpected(std::string(kSimulatorMissing));
    return LockedSimulator(app, std::move(state));
}

}  // namespace input
