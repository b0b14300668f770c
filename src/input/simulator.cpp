#include "input/simulator.h"

namespace input {

void note_synthetic_key(App& app, std::optional<std::uint16_t> code) {
    auto& layer = *app.layer;
    const std::uint64_t now = app.now_ms();
    std::lock_guard lk(layer.synthetic_mu);
    if (!(now + 1 < layer.synthetic_input_quiet_until_ms.load(std::memory_order_relaxed)))
        layer.synthetic_codes.clear();  // a new window
    if (code) layer.synthetic_codes.insert(*code);
    layer.synthetic_input_quiet_until_ms.store(now + 251, std::memory_order_relaxed);
}

LockedSimulator::LockedSimulator(App& app, std::shared_ptr<InputSimulatorState> state)
    : app_(app), state_(std::move(state)), lock_(state_->mu) {}

std::expected<void, std::string> LockedSimulator::key(const platform::input::SynthKey& key,
                                                      platform::input::KeyDirection dir) {
    note_synthetic_key(app_, state_->synth->landing_code(key));
    return state_->synth->key(key, dir);
}

std::expected<bool, std::string> LockedSimulator::fast_text(std::string_view text) {
    note_synthetic_key(app_, std::nullopt);
    return state_->synth->fast_text(text);
}

std::expected<LockedSimulator, std::string> lock_simulator(App& app) {
    auto state = app.state->try_get<InputSimulatorState>();
    if (!state || !state->synth) return std::unexpected(std::string(kSimulatorMissing));
    return LockedSimulator(app, std::move(state));
}

}  // namespace input
