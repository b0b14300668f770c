// The capture path: the audio callback's push of one 10 ms block (48 kHz
// stereo) into the ring beside a memcpy of the same bytes, and the delivery
// path (ring read, resampling 48 kHz to 16 kHz, chunking) per second of
// audio beside libsoxr alone.
#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cstring>
#include <vector>

#include "recorder/capture/internal.h"

namespace {

namespace cap = orvik_recorder::capture;

constexpr std::size_t kFrames = 480;  // 10 ms at 48 kHz

struct NullSink final : cap::Sink {
    std::size_t frames = 0;
    void on_chunk(std::span<const float> c, std::size_t real, std::uint16_t) override {
        frames += real;
        benchmark::DoNotOptimize(c.data());
    }
};

std::shared_ptr<cap::SharedEngine> shared() {
    return std::make_shared<cap::SharedEngine>(platform::make_channel<cap::DeviceThreadMessage>().first);
}

template <class T>
void push(benchmark::State& state, cap::RecorderSampleType type, cap::ChannelSelection sel) {
    std::vector<T> block(kFrames * 2);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<T>((i % 200) * (sizeof(T) == 2 ? 100 : 0.001));
    auto ring = std::make_shared<cap::AudioRing>(2 * 48000 * sel.delivered_channels(2));
    cap::RingConsumer consumer(ring);
    cap::AudioProducer producer(sel, cap::RingProducer(ring), shared(), 2);
    for (auto _ : state) {
        producer.push(cap::SampleSlice{type, block.data(), block.size()});
        consumer.commit(consumer.readable());  // the delivery thread keeps up
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size() * sizeof(T)));
}

void BM_PushI16(benchmark::State& s) {
    push<std::int16_t>(s, cap::RecorderSampleType::I16, cap::ChannelSelection{static_cast<std::uint16_t>(s.range(0)), 1});
}
void BM_PushF32(benchmark::State& s) {
    push<float>(s, cap::RecorderSampleType::F32, cap::ChannelSelection{static_cast<std::uint16_t>(s.range(0)), 1});
}
// Arguments: the selection tag (0 every channel, 1 the average, 2 one channel).
BENCHMARK(BM_PushI16)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_PushF32)->Arg(0)->Arg(1)->Arg(2);

void BM_MemcpyBlock(benchmark::State& state) {
    const std::size_t bytes = kFrames * 2 * static_cast<std::size_t>(state.range(0));
    std::vector<char> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Argument: bytes per sample (2 for I16, 4 for F32).
BENCHMARK(BM_MemcpyBlock)->Arg(2)->Arg(4);

std::vector<float> second_mono() {
    std::vector<float> s(48000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
    return s;
}

// One second of mono audio already in the ring, read, resampled to 16 kHz
// and cut into 512-frame chunks.
void BM_DeliveryPathPerSecond(benchmark::State& state) {
    const auto audio = second_mono();
    for (auto _ : state) {
        state.PauseTiming();
        auto ring = std::make_shared<cap::AudioRing>(2 * 48000);
        auto st = std::make_shared<cap::DeliveryState>(cap::RingConsumer(ring));
        st->resampler = std::move(*cap::Resampler::create(48000, 16000, 1));
        st->staging.assign(cap::Resampler::kInputBlock, 0.0f);
        st->resampled.reserve(8192);
        st->chunk.assign(512, 0.0f);
        st->frames_per_chunk = 512;
        st->channels = 1;
        st->native_rate = 48000;
        st->delivered_rate = 16000;
        cap::RingProducer producer(ring);
        auto [a, b] = producer.region(audio.size());
        std::copy_n(audio.begin(), a.size(), a.begin());
        producer.commit(audio.size());
        cap::DeliveryProbe probe(st, shared());
        auto sink = std::make_unique<NullSink>();
        NullSink* raw = sink.get();
        probe.start(std::move(sink));
        state.ResumeTiming();
        probe.drain();
        probe.flush();
        benchmark::DoNotOptimize(raw->frames);
    }
}
BENCHMARK(BM_DeliveryPathPerSecond)->Unit(benchmark::kMicrosecond);

// libsoxr over the same second, in the same 1024-frame blocks.
void BM_SoxrAlonePerSecond(benchmark::State& state) {
    const auto audio = second_mono();
    std::vector<float> out(4096);
    for (auto _ : state) {
        state.PauseTiming();
        soxr_error_t e = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_t s = soxr_create(48000, 16000, 1, &e, &io, &q, nullptr);
        state.ResumeTiming();
        for (std::size_t at = 0; at < audio.size(); at += 1024) {
            std::size_t idone = 0, odone = 0;
            const std::size_t n = std::min<std::size_t>(1024, audio.size() - at);
            soxr_process(s, audio.data() + at, n, &idone, out.data(), out.size(), &odone);
            benchmark::DoNotOptimize(out.data());
        }
        std::size_t odone = 0;
        soxr_process(s, nullptr, 0, nullptr, out.data(), out.size(), &odone);
        state.PauseTiming();
        soxr_delete(s);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SoxrAlonePerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
