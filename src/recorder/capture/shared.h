#pragma once
// What one capture's threads share: the request and deadlines an owner
// passes, the clock every instant is read from, the failure slot, and the
// counters and flags the audio callback, the delivery thread and the
// watchdog exchange without locks.
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <variant>

#include "platform/base/channel.h"
#include "recorder/capture/errors.h"

namespace orvik_recorder::capture {

// The time since boot, suspended time included (CLOCK_BOOTTIME): a system
// sleep shows as a gap, where the monotonic clock would hide it.
struct BootClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
    }
};
using Instant = BootClock::time_point;

// The duration since the process-wide epoch (taken on first use).
std::chrono::nanoseconds since_epoch(Instant t);

// Tag 0 every channel interleaved, tag 1 the average of all channels, any
// other tag (callers use 2) the one channel `index`.
struct ChannelSelection {
    std::uint16_t tag = 1;
    std::uint16_t index = 0;
    static ChannelSelection all() { return {0, 0}; }
    static ChannelSelection average() { return {1, 0}; }
    static ChannelSelection single(std::uint16_t i) { return {2, i}; }
    std::uint16_t delivered_channels(std::uint16_t device_channels) const { return tag == 0 ? device_channels : 1; }
};

struct CaptureRequest {
    std::optional<std::size_t> frames_per_chunk;
    std::optional<std::string> device_id;
    std::optional<std::uint32_t> sample_rate;
    ChannelSelection channels;
    bool signal_recording = false;
};

struct EngineDeadlines {
    std::chrono::nanoseconds open_timeout = std::chrono::seconds(10);
    std::chrono::nanoseconds release_deadline = std::chrono::seconds(5);
    std::chrono::nanoseconds delivery_exit_deadline = std::chrono::seconds(1);
    std::chrono::nanoseconds no_audio_bound = std::chrono::seconds(10);
    std::chrono::nanoseconds stall_bound = std::chrono::seconds(5);
    std::chrono::nanoseconds delivery_progress_bound = std::chrono::seconds(10);
    std::chrono::nanoseconds pause_ack_bound = std::chrono::seconds(2);
    std::chrono::nanoseconds stop_deadline = std::chrono::seconds(5);
    std::chrono::nanoseconds watchdog_poll = std::chrono::milliseconds(50);

    // Every value times `factor` (tests run the real loops in scaled time).
    EngineDeadlines scaled(double factor) const;
};

struct DeviceThreadMessage {
    enum class Kind { StreamError, FailureWake, Release, StreamControl };
    Kind kind = Kind::FailureWake;
    BackendError error;         // StreamError
    std::uint8_t control = 0;  // StreamControl
};

struct SharedEngine;

// The write-once cell of a capture's first failure.
class FailureSlot {
public:
    explicit FailureSlot(platform::Sender<DeviceThreadMessage> wake) : wake_(std::move(wake)) {}
    // Records `e` when the slot is empty (and wakes the device thread);
    // returns a copy of the first failure.
    CaptureError set(CaptureError e);
    std::optional<CaptureError> get() const;
    bool empty() const { return !filled_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mu_;
    std::optional<CaptureError> first_;
    std::atomic<bool> filled_{false};
    platform::Sender<DeviceThreadMessage> wake_;
};

// The stream's timing: the ring frame (counted from the stream's start) of
// the last block that said when it was captured, and that instant. One
// writer (the audio callback, which must not lock) and readers that retry
// while a write is under way.
class FrameTiming {
public:
    void publish(std::uint64_t frame, std::int64_t captured_ns) {
        seq_.fetch_add(1);
        frame_.store(frame);
        ns_.store(captured_ns);
        seq_.fetch_add(1);
    }
    // When ring frame `frame` was captured at `rate` frames a second; 0
    // before any block said.
    std::int64_t captured_ns(std::uint64_t frame, std::uint32_t rate) const {
        for (;;) {
            const std::uint32_t before = seq_.load();
            if (before % 2 != 0) continue;
            const std::uint64_t at = frame_.load();
            const std::int64_t ns = ns_.load();
            if (seq_.load() != before) continue;
            if (ns == 0 || rate == 0) return 0;
            const auto offset = static_cast<std::int64_t>(frame) - static_cast<std::int64_t>(at);
            return ns + offset * 1'000'000'000 / static_cast<std::int64_t>(rate);
        }
    }

private:
    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint64_t> frame_{0};
    std::atomic<std::int64_t> ns_{0};
};

// A cache line apart, so the audio thread's and the delivery thread's
// writes do not share one.
struct alignas(128) PaddedCounter {
    std::atomic<std::uint64_t> value{0};
};

struct SharedEngine {
    explicit SharedEngine(platform::Sender<DeviceThreadMessage> tx) : device_tx(tx), failure(tx) {}

    platform::Sender<DeviceThreadMessage> device_tx;
    FailureSlot failure;

    // Write-once: the opened device, the stream's start.
    std::optional<InputDevice> device() const;
    void set_device_once(const InputDevice& d);
    std::optional<Instant> stream_started() const;
    void set_stream_started_once(Instant t);

    // Absent while idle.
    std::optional<Instant> recording_began() const;
    void set_recording_began(std::optional<Instant> t);

    struct Tick {
        Instant at{};
        std::chrono::nanoseconds since_epoch{0};
    };
    mutable std::mutex tick_mu;
    Tick tick;

    PaddedCounter callbacks;
    PaddedCounter dropped_frames;
    PaddedCounter platform_overruns;
    PaddedCounter heartbeat;
    FrameTiming timing;
    alignas(128) std::atomic<std::uint8_t> pause_request{0};
    std::atomic<std::uint8_t> pause_ack{0};

    // A failure record of this capture: the device and the time into the stream.
    CaptureError error(RecorderErrorKind kind, std::optional<std::string> detail = std::nullopt) const;

private:
    mutable std::mutex mu_;
    std::optional<InputDevice> device_;
    std::optional<Instant> stream_started_;
    std::optional<Instant> recording_began_;
};

}  // namespace orvik_recorder::capture
