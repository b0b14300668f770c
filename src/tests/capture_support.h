#pragma once
// Helpers of the capture tests: a sink that keeps what it gets, scripted
// devices, scaled deadlines and the offline reference of the delivery path.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/audio/scripted_host.h"
#include "recorder/capture/engine.h"
#include "recorder/capture/resampler.h"

namespace test {

using namespace std::chrono_literals;
namespace cap = orvik_recorder::capture;

// Keeps every chunk; can block or throw on a chosen chunk.
class CollectSink final : public cap::Sink {
public:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<float> samples;       // real frames only
        std::vector<std::size_t> reals;   // real frames per chunk
        std::size_t chunk_size = 0;       // samples per chunk
        std::vector<float> last_chunk;    // the last chunk, padding included
        int throw_on = -1;                // chunk number (from 0) that throws
        bool block = false;               // every chunk waits while set
        bool blocked_now = false;
        std::function<void()> inside;     // runs inside each chunk
        std::size_t chunks() {
            std::lock_guard lk(mu);
            return reals.size();
        }
        bool wait_chunks(std::size_t n, std::chrono::milliseconds t = 3000ms) {
            std::unique_lock lk(mu);
            return cv.wait_for(lk, t, [&] { return reals.size() >= n; });
        }
        void unblock() {
            {
                std::lock_guard lk(mu);
                block = false;
            }
            cv.notify_all();
        }
    };
    explicit CollectSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    void on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) override {
        std::function<void()> inside;
        {
            std::unique_lock lk(s_->mu);
            if (static_cast<int>(s_->reals.size()) == s_->throw_on) throw std::runtime_error("sink broke on purpose");
            s_->blocked_now = s_->block;
            s_->cv.notify_all();
            s_->cv.wait(lk, [&] { return !s_->block; });
            s_->blocked_now = false;
            s_->chunk_size = chunk.size();
            s_->samples.insert(s_->samples.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(frames * channels));
            s_->last_chunk.assign(chunk.begin(), chunk.end());
            s_->reals.push_back(frames);
            inside = s_->inside;
        }
        s_->cv.notify_all();
        if (inside) inside();
    }
    std::shared_ptr<Shared> shared() const { return s_; }

private:
    std::shared_ptr<Shared> s_;
};

inline platform::audio::ScriptedDevice scripted_mic(std::string uid, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
    platform::audio::ScriptedDevice d;
    d.uid = uid;
    d.name = "Mic " + uid;
    d.sample_rate = rate;
    d.channels = channels;
    d.block_frames = rate / 100;
    return d;
}

// Real deadlines times 0.2 (open 2 s, no audio 2 s, stall 1 s, delivery
// 2 s, pause acknowledgement 0.4 s, stop 1 s, poll 10 ms): far from what a
// loaded machine's scheduling gaps reach. A test of one bound sets that
// bound short itself.
inline cap::EngineDeadlines fast_deadlines() { return cap::EngineDeadlines{}.scaled(0.2); }

// The delivery path done offline: the mean of the channels, resampled in
// 1024-frame blocks with the zero-padded end, `frames` output frames.
inline std::vector<float> offline_reference(const std::vector<float>& interleaved, std::uint16_t channels,
                                            std::uint32_t in_rate, std::uint32_t out_rate, std::size_t frames) {
    std::vector<float> mono;
    for (std::size_t i = 0; i + channels <= interleaved.size(); i += channels) {
        float sum = 0.0f;
        for (std::uint16_t c = 0; c < channels; ++c) sum += interleaved[i + c];
        mono.push_back(sum / static_cast<float>(channels));
    }
    auto r = cap::Resampler::create(in_rate, out_rate, 1);
    std::vector<float> out;
    std::size_t at = 0;
    while (out.size() < frames) {
        const std::size_t take = at < mono.size() ? std::min(mono.size() - at, cap::Resampler::kInputBlock) : 0;
        (void)(*r)->process(take ? mono.data() + at : nullptr, take, out);
        at += take;
    }
    out.resize(frames);
    return out;
}

}  // namespace test
