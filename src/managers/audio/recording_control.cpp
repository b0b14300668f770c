/*
 * Wraps a shared AudioRecordingManager in the narrow RecordingControl interface: control_of hands
 * out the wrapper, whose calls go straight to the manager.
 */
#include "managers/audio/recording_manager.h"
#include "platform/base/log.h"

namespace managers::audio {

namespace {

class ManagerControl final : public RecordingControl {
public:
    explicit ManagerControl(std::shared_ptr<AudioRecordingManager> m) : m_(std::move(m)) {}
    bool is_recording() override { return m_->is_recording(); }
    void cancel_recording() override { m_->cancel_recording(); }
    void fall_back_to_on_demand() override {
        // The interface returns nothing here, so a failed switch is only logged.
        if (auto r = m_->update_mode(MicrophoneMode::OnDemand); !r)
            platform::log::warn(kTarget, "Could not switch the microphone to on demand: {}", r.error().display());
    }

private:
    // Shared ownership keeps the manager alive as long as the control.
    std::shared_ptr<AudioRecordingManager> m_;
};

}  // namespace

std::shared_ptr<RecordingControl> control_of(std::shared_ptr<AudioRecordingManager> manager) {
    return std::make_shared<ManagerControl>(std::move(manager));
}

}  // namespace managers::audio
