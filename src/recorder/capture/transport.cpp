#include "recorder/capture/transport.h"

#include <cstdio>
#include <cstdlib>

namespace orvik_recorder::capture {
namespace {

[[noreturn]] void broken(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Sample conversions to float, one per recorder type.
template <RecorderSampleType T>
struct Conv;
template <>
struct Conv<RecorderSampleType::U8> {
    using type = std::uint8_t;
    static float f(type x) { return (static_cast<float>(x) - 128.0f) / 128.0f; }
};
template <>
struct Conv<RecorderSampleType::I8> {
    using type = std::int8_t;
    static float f(type x) { return static_cast<float>(x) / 128.0f; }
};
template <>
struct Conv<RecorderSampleType::U16> {
    using type = std::uint16_t;
    static float f(type x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; }
};
template <>
struct Conv<RecorderSampleType::I16> {
    using type = std::int16_t;
    static float f(type x) { return static_cast<float>(x) / 32768.0f; }
};
template <>
struct Conv<RecorderSampleType::U24> {  // low 24 bits of a 32-bit word
    using type = std::uint32_t;
    static float f(type x) { return (static_cast<float>(x & 0xFFFFFFu) - 8388608.0f) / 8388608.0f; }
};
template <>
struct Conv<RecorderSampleType::I24> {
    using type = std::int32_t;
    static float f(type x) {
        const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 8) >> 8;
        return static_cast<float>(v) / 8388608.0f;
    }
};
template <>
struct Conv<RecorderSampleType::U32> {
    using type = std::uint32_t;
    static float f(type x) {
        return static_cast<float>(static_cast<double>(static_cast<std::int64_t>(x) - 2147483648LL) / 2147483648.0);
    }
};
template <>
struct Conv<RecorderSampleType::I32> {
    using type = std::int32_t;
    static float f(type x) { return static_cast<float>(static_cast<double>(x) / 2147483648.0); }
};
template <>
struct Conv<RecorderSampleType::U64> {
    using type = std::uint64_t;
    static float f(type x) {
        const auto centred = static_cast<std::int64_t>(x ^ (std::uint64_t{1} << 63));
        return static_cast<float>(static_cast<double>(centred) / 9223372036854775808.0);
    }
};
template <>
struct Conv<RecorderSampleType::I64> {
    using type = std::int64_t;
    static float f(type x) { return static_cast<float>(static_cast<double>(x) / 9223372036854775808.0); }
};
template <>
struct Conv<RecorderSampleType::F32> {
    using type = float;
    static float f(type x) { return x; }
};
template <>
struct Conv<RecorderSampleType::F64> {
    using type = double;
    static float f(type x) { return static_cast<float>(x); }
};

// One loop per sample type and selection: every channel, their average, or one.
template <RecorderSampleType T, int Tag>
void write_frames(const void* in, std::size_t frames, std::uint16_t channels, std::uint16_t index, float* out) {
    using C = Conv<T>;
    const auto* p = static_cast<const typename C::type*>(in);
    if constexpr (Tag == 0) {
        const std::size_t n = frames * channels;
        for (std::size_t i = 0; i < n; ++i) out[i] = C::f(p[i]);
    } else if constexpr (Tag == 1) {
        const float div = static_cast<float>(channels);
        for (std::size_t f = 0; f < frames; ++f, p += channels) {
            float sum = 0.0f;
            for (std::uint16_t c = 0; c < channels; ++c) sum += C::f(p[c]);
            out[f] = sum / div;
        }
    } else {
        for (std::size_t f = 0; f < frames; ++f, p += channels) out[f] = C::f(p[index]);
    }
}

template <int Tag>
void fill_writers(void (**w)(const void*, std::size_t, std::uint16_t, std::uint16_t, float*)) {
    using T = RecorderSampleType;
    w[0] = &write_frames<T::U8, Tag>;
    w[1] = &write_frames<T::I8, Tag>;
    w[2] = &write_frames<T::U16, Tag>;
    w[3] = &write_frames<T::I16, Tag>;
    w[4] = &write_frames<T::U24, Tag>;
    w[5] = &write_frames<T::I24, Tag>;
    w[6] = &write_frames<T::U32, Tag>;
    w[7] = &write_frames<T::I32, Tag>;
    w[8] = &write_frames<T::U64, Tag>;
    w[9] = &write_frames<T::I64, Tag>;
    w[10] = &write_frames<T::F32, Tag>;
    w[11] = &write_frames<T::F64, Tag>;
}

std::size_t bytes_of(RecorderSampleType t) {
    static constexpr std::size_t b[kRecorderSampleTypeCount] = {1, 1, 2, 2, 4, 4, 4, 4, 8, 8, 4, 8};
    return b[static_cast<std::size_t>(t)];
}

}  // namespace

std::size_t RingProducer::free_slots() {
    const std::size_t read = ring_->read_.load(std::memory_order_acquire);
    const std::size_t cap = ring_->capacity_;
    std::size_t used = write_ >= read ? write_ - read : write_ + 2 * cap - read;
    return cap - used;
}

std::pair<std::span<float>, std::span<float>> RingProducer::region(std::size_t n) {
    const std::size_t cap = ring_->capacity_;
    const std::size_t pos = write_ % cap;
    const std::size_t first = std::min(n, cap - pos);
    return {std::span<float>(ring_->buf_.data() + pos, first), std::span<float>(ring_->buf_.data(), n - first)};
}

void RingProducer::commit(std::size_t n) {
    write_ = (write_ + n) % (2 * ring_->capacity_);
    ring_->write_.store(write_, std::memory_order_release);
}

std::size_t RingConsumer::readable() {
    const std::size_t write = ring_->write_.load(std::memory_order_acquire);
    const std::size_t cap = ring_->capacity_;
    return write >= read_ ? write - read_ : write + 2 * cap - read_;
}

std::pair<std::span<const float>, std::span<const float>> RingConsumer::region(std::size_t n) const {
    const std::size_t cap = ring_->capacity_;
    const std::size_t pos = read_ % cap;
    const std::size_t first = std::min(n, cap - pos);
    return {std::span<const float>(ring_->buf_.data() + pos, first),
            std::span<const float>(ring_->buf_.data(), n - first)};
}

void RingConsumer::commit(std::size_t n) {
    read_ = (read_ + n) % (2 * ring_->capacity_);
    ring_->read_.store(read_, std::memory_order_release);
}

AudioProducer::AudioProducer(ChannelSelection selection, RingProducer ring, std::shared_ptr<SharedEngine> shared,
                             std::uint16_t device_channels)
    : sel_(selection),
      ring_(std::move(ring)),
      shared_(std::move(shared)),
      channels_(device_channels),
      out_channels_(selection.delivered_channels(device_channels)) {
    if (sel_.tag == 0)
        fill_writers<0>(writers_);
    else if (sel_.tag == 1)
        fill_writers<1>(writers_);
    else
        fill_writers<2>(writers_);
}

void AudioProducer::push(const SampleSlice& block) {
    SharedEngine& sh = *shared_;
    const std::size_t c = channels_;
    if (block.count >= c) sh.callbacks.value.fetch_add(1, std::memory_order_relaxed);
    const bool pause = sh.pause_request.load(std::memory_order_acquire) != 0;
    if (pause && sh.pause_ack.load(std::memory_order_acquire) != 0) return;
    const std::size_t frames = block.count / c;
    const std::size_t o = out_channels_;
    const std::size_t room = ring_.free_slots() / o;
    const std::size_t n = std::min(frames, room);
    if (block.captured_ns != 0 && n > 0) sh.timing.publish(committed_, block.captured_ns);
    committed_ += n;
    if (n > 0) {
        auto [a, b] = ring_.region(n * o);
        if (a.size() + b.size() < n * o) broken("the producer just reported this many writable slots");
        const Writer w = writers_[static_cast<std::size_t>(block.type)];
        const std::size_t first = a.size() / o;
        w(block.data, first, channels_, sel_.index, a.data());
        if (first < n) {
            const auto* rest = static_cast<const std::uint8_t*>(block.data) + first * c * bytes_of(block.type);
            w(rest, n - first, channels_, sel_.index, b.data());
        }
        ring_.commit(n * o);
    }
    if (frames > room) sh.dropped_frames.value.fetch_add(frames - n, std::memory_order_relaxed);
    if (pause) sh.pause_ack.store(1, std::memory_order_release);
}

void StreamErrorForwarder::operator()(const BackendError& e) const {
    switch (e.cls) {
        case BackendErrorClass::Xrun:
            if (shared_->callbacks.value.load(std::memory_order_relaxed) != 0)
                shared_->platform_overruns.value.fetch_add(1, std::memory_order_relaxed);
            return;
        case BackendErrorClass::RealtimeDenied: return;
        default:
            tx_.send(DeviceThreadMessage{DeviceThreadMessage::Kind::StreamError, e, 0});
            return;
    }
}

}  // namespace orvik_recorder::capture
