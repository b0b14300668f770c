#pragma once
// The system part of the meeting recorder: the tap of what the computer
// plays (on Linux the default output's monitor, which also holds this
// program's own sounds) written into "system.wav" by the thread
// "sorvi-mote-systemlyd", and the guard "sorvi-mote-systemvakt" that
// restarts a tap that stands still while the microphone runs, or when the
// user asks, padding the track with silence up to the microphone's count.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/base/cancellation.h"
#include "platform/base/channel.h"
#include "platform/base/clock.h"
#include "sorvi/mote/opptak.h"
#include "sysaudio/sysaudio.h"

namespace sorvi::mote::opptak {

inline constexpr std::uint32_t kStallTicks = 3;
inline constexpr float kSoundLevel = 0.0001f;

// The system-audio module's three calls; tests put a scripted tap here.
struct SystemAudioApi {
    std::function<std::int32_t()> supported;
    std::function<void*(sorvi_sysaudio_callback, void*, std::int32_t*)> start;
    std::function<void(void*)> stop;
};
// The module behind sorvi_sysaudio_*.
SystemAudioApi real_system_audio();

// What the system writer takes: samples (with when the first of them was
// played, 0 when the tap did not say), or the order to pad the track with
// silence up to `pad_to` samples (counted by the writer itself, so blocks
// still queued are never padded twice).
struct SystemBlock {
    std::vector<float> samples;
    std::uint64_t pad_to = 0;
    std::int64_t played_ns = 0;
};

struct TapContext {
    platform::Sender<SystemBlock> sender;
};
struct RunningTap {
    void* handle = nullptr;
    std::unique_ptr<TapContext> context;
};

// Starts the tap into the sender; the module's status (-1 when it gave none) on failure.
std::expected<RunningTap, std::int32_t> start_system_audio(const SystemAudioApi& api,
                                                           platform::Sender<SystemBlock> sender);
// The module's callback: copies the samples into one block.
void on_system_samples(void* context, const float* samples, std::int32_t count, std::int64_t played_ns);
// Stops the tap, then drops its context.
void stop_system_audio(const SystemAudioApi& api, RunningTap& tap);

// The writer's handling of one block (peak, counts, write or pad). The
// track's first samples that say when they were played begin where that
// instant lies on the recording's time line (after silence).
void take_system_block(const SystemBlock& block, WavWriter& writer, RecorderStats& stats);

class SystemPart {
public:
    // Null when the machine has no tap or the first start failed
    // (microphone only); the I/O error when "system.wav" cannot be created.
    static std::expected<std::unique_ptr<SystemPart>, platform::FileError> start(
        SystemAudioApi api, const std::filesystem::path& meeting_dir, std::shared_ptr<RecorderStats> stats,
        std::shared_ptr<platform::Clock> clock);
    // Ends the guard (which stops the tap), then the writer, which writes
    // what is queued and finishes the file. A second call does nothing.
    void stop();
    ~SystemPart();
    // Guard ticks handled so far.
    std::uint64_t ticks() const { return ticks_->load(); }

private:
    SystemPart() = default;
    platform::CancellationToken stop_guard_;
    std::shared_ptr<std::atomic<std::uint64_t>> ticks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::thread guard_, writer_;
};

}  // namespace sorvi::mote::opptak
