/*
 * Holds the state a capture's threads exchange under locks: the first failure, the opened device,
 * the stream's start and the recording's start. Getters return copies, so no caller keeps a
 * reference into guarded data. Error records are assembled from that same state at the moment of
 * the failure.
 */
#include "recorder/capture/shared.h"

namespace orvik_recorder::capture {

std::chrono::nanoseconds since_epoch(Instant t) {
    // Set once, on the first call. `t` was read before that, so the first result can be slightly
    // negative.
    static const Instant epoch = BootClock::now();
    return t - epoch;
}

EngineDeadlines EngineDeadlines::scaled(double factor) const {
    auto s = [factor](std::chrono::nanoseconds d) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * factor));
    };
    // The values are positional and must follow the field order of EngineDeadlines.
    return EngineDeadlines{s(open_timeout),      s(release_deadline), s(delivery_exit_deadline),
                           s(no_audio_bound),    s(stall_bound),      s(delivery_progress_bound),
                           s(pause_ack_bound),   s(stop_deadline),    s(watchdog_poll)};
}

// Later failures are discarded and their callers get the first one back. The wake goes out after
// the lock is released, and only for the call that filled the slot.
CaptureError FailureSlot::set(CaptureError e) {
    bool filled_now = false;
    CaptureError copy;
    {
        std::lock_guard lk(mu_);
        if (!first_) {
            first_ = std::move(e);
            filled_.store(true, std::memory_order_release);
            filled_now = true;
        }
        copy = *first_;
    }
    if (filled_now) wake_.send(DeviceThreadMessage{DeviceThreadMessage::Kind::FailureWake, {}, 0});
    return copy;
}

std::optional<CaptureError> FailureSlot::get() const {
    // The atomic flag lets polling callers skip the mutex while nothing has failed.
    if (empty()) return std::nullopt;
    std::lock_guard lk(mu_);
    return first_;
}

std::optional<InputDevice> SharedEngine::device() const {
    std::lock_guard lk(mu_);
    return device_;
}

void SharedEngine::set_device_once(const InputDevice& d) {
    std::lock_guard lk(mu_);
    if (!device_) device_ = d;
}

std::optional<Instant> SharedEngine::stream_started() const {
    std::lock_guard lk(mu_);
    return stream_started_;
}

void SharedEngine::set_stream_started_once(Instant t) {
    std::lock_guard lk(mu_);
    if (!stream_started_) stream_started_ = t;
}

std::optional<Instant> SharedEngine::recording_began() const {
    std::lock_guard lk(mu_);
    return recording_began_;
}

void SharedEngine::set_recording_began(std::optional<Instant> t) {
    std::lock_guard lk(mu_);
    recording_began_ = t;
}

CaptureError SharedEngine::error(RecorderErrorKind kind, std::optional<std::string> detail) const {
    CaptureError e = CaptureError::of(kind, std::move(detail));
    // device() and stream_started() each lock `mu_`, so this must not be called with it held.
    e.device = device();
    if (auto started = stream_started()) e.since_start = std::max(std::chrono::nanoseconds(0), BootClock::now() - *started);
    return e;
}

}  // namespace orvik_recorder::capture
