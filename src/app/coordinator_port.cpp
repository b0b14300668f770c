#include "app/input_layer.h"
#include "platform/base/log.h"
#include "transcription_coordinator/transcription_coordinator.h"

namespace app {

namespace {

class CoordinatorPort final : public ::TranscriptionCoordinator {
public:
    CoordinatorPort(std::function<void(const KeyPress&)> press, std::function<void(bool)> gesture)
        : press_(std::move(press)), gesture_(std::move(gesture)) {}
    void send(transcription_coordinator::CoordinatorInput in) override {
        using std::chrono::duration_cast;
        using ms = std::chrono::milliseconds;
        if (auto* k = std::get_if<transcription_coordinator::KeyInput>(&in)) {
            press_(KeyPress{k->binding_id, k->trigger, duration_cast<ms>(k->hold_threshold),
                            duration_cast<ms>(k->double_tap_window), k->pressed, k->external_request, k->activation});
        } else if (gesture_) {
            gesture_(std::get<transcription_coordinator::KeyGesture>(in).other_key);
        } else {
            platform::log::debug("orvik_app_lib::transcription_coordinator",
                                 "coordinator: key gesture while held (no use in this build)");
        }
    }

private:
    std::function<void(const KeyPress&)> press_;
    std::function<void(bool)> gesture_;
};

}  // namespace

void manage_coordinator_port(platform::shell::ManagedState& state, std::function<void(const KeyPress&)> press,
                             std::function<void(bool other_key)> gesture) {
    state.manage<::TranscriptionCoordinator>(std::make_shared<CoordinatorPort>(std::move(press), std::move(gesture)));
}

}  // namespace app
