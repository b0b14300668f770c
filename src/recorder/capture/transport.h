#pragma once
// The sample transport: a lock-free single-producer single-consumer ring of
// 32-bit float samples between the audio callback and the delivery thread,
// the producer that converts each block to float and applies the channel
// selection, and the stream's error forwarder.
//
// The producer runs on the host's audio thread: it takes no lock, allocates
// nothing and never waits. A full ring loses the end of the block (counted
// as dropped frames).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "recorder/capture/shared.h"

namespace orvik_recorder::capture {

// One byte, fixed order.
enum class RecorderSampleType : std::uint8_t { U8, I8, U16, I16, U24, I24, U32, I32, U64, I64, F32, F64 };
inline constexpr int kRecorderSampleTypeCount = 12;

// One block from the host: `count` interleaved samples of `type`, the
// first captured at `captured_ns` (steady_clock; 0 when the host cannot tell).
struct SampleSlice {
    RecorderSampleType type = RecorderSampleType::F32;
    const void* data = nullptr;
    std::size_t count = 0;
    std::int64_t captured_ns = 0;
};

// `capacity` samples; indices run modulo 2 x capacity, so full and empty differ.
class AudioRing {
public:
    explicit AudioRing(std::size_t capacity) : capacity_(capacity), buf_(capacity, 0.0f) {}
    std::size_t capacity() const { return capacity_; }

private:
    friend class RingProducer;
    friend class RingConsumer;
    const std::size_t capacity_;
    std::vector<float> buf_;
    alignas(128) std::atomic<std::size_t> write_{0};
    alignas(128) std::atomic<std::size_t> read_{0};
};

class RingProducer {
public:
    explicit RingProducer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}
    // Free slots, from the consumer's published read index.
    std::size_t free_slots();
    // The writable region of `n` samples (at most two runs).
    std::pair<std::span<float>, std::span<float>> region(std::size_t n);
    void commit(std::size_t n);
    std::size_t capacity() const { return ring_->capacity_; }

private:
    std::shared_ptr<AudioRing> ring_;
    std::size_t write_ = 0;
};

class RingConsumer {
public:
    explicit RingConsumer(std::shared_ptr<AudioRing> ring) : ring_(std::move(ring)) {}
    std::size_t readable();
    std::pair<std::span<const float>, std::span<const float>> region(std::size_t n) const;
    void commit(std::size_t n);
    std::size_t capacity() const { return ring_->capacity_; }

private:
    std::shared_ptr<AudioRing> ring_;
    std::size_t read_ = 0;
};

// The data callback's state.
class AudioProducer {
public:
    AudioProducer(ChannelSelection selection, RingProducer ring, std::shared_ptr<SharedEngine> shared,
                  std::uint16_t device_channels);
    void push(const SampleSlice& block);

private:
    ChannelSelection sel_;
    RingProducer ring_;
    std::shared_ptr<SharedEngine> shared_;
    std::uint16_t channels_;
    std::uint16_t out_channels_;
    using Writer = void (*)(const void* in, std::size_t frames, std::uint16_t channels, std::uint16_t index,
                            float* out);
    Writer writers_[kRecorderSampleTypeCount];
    std::uint64_t committed_ = 0;  // frames put in the ring since the stream began
};

// The stream's error callback: overruns are counted (once audio has
// flowed), real-time refusals dropped, everything else goes to the device
// thread.
class StreamErrorForwarder {
public:
    StreamErrorForwarder(platform::Sender<DeviceThreadMessage> tx, std::shared_ptr<SharedEngine> shared)
        : tx_(std::move(tx)), shared_(std::move(shared)) {}
    void operator()(const BackendError& e) const;

private:
    platform::Sender<DeviceThreadMessage> tx_;
    std::shared_ptr<SharedEngine> shared_;
};

}  // namespace orvik_recorder::capture
