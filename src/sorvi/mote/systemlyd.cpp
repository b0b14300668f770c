/*
 * Carries samples from the audio module's callback through one channel to a writer thread, which
 * puts them into the track file. The guard thread sends into the same channel, so its padding
 * orders take their place among the samples already queued. Once a second it compares the
 * microphone and system counts in the shared `RecorderStats` and replaces the tap when needed.
 * Shutdown has to end the guard before the writer, because the writer runs until its channel has
 * nothing more to give.
 */
#include "sorvi/mote/systemlyd.h"

#include <algorithm>
#include <cmath>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "sorvi/mote/lagring.h"

namespace sorvi::mote::opptak {

SystemAudioApi real_system_audio() {
    return {&sorvi_sysaudio_supported, &sorvi_sysaudio_start, &sorvi_sysaudio_stop};
}

std::expected<RunningTap, std::int32_t> start_system_audio(const SystemAudioApi& api,
                                                           platform::Sender<SystemBlock> sender) {
    RunningTap tap;
    // The context sits on the heap because the module keeps its address: moving the `RunningTap`
    // must not move what the callback points at.
    tap.context = std::make_unique<TapContext>(TapContext{std::move(sender)});
    std::int32_t status = 0;
    tap.handle = api.start(&on_system_samples, tap.context.get(), &status);
    // A missing handle with status 0 becomes -1, so an error never reads as success.
    if (!tap.handle) return std::unexpected(status == 0 ? -1 : status);
    return tap;
}

void on_system_samples(void* context, const float* samples, std::int32_t count, std::int64_t played_ns) {
    if (!context || !samples || count <= 0) return;
    auto* ctx = static_cast<TapContext*>(context);
    ctx->sender.send(SystemBlock{std::vector<float>(samples, samples + count), 0, played_ns});
}

void stop_system_audio(const SystemAudioApi& api, RunningTap& tap) {
    // The module is stopped before the context goes, since a callback still running uses the
    // sender in it. Clearing the handle keeps a second call from stopping the tap twice.
    if (tap.handle) api.stop(tap.handle);
    tap.handle = nullptr;
    tap.context.reset();
}

void take_system_block(const SystemBlock& block, WavWriter& writer, RecorderStats& stats) {
    bool ok = true;
    if (block.samples.empty()) {
        const std::uint64_t have = stats.system_samples.load();
        // `pad_to` is a total and not a length: with 48000 samples counted and `pad_to` 64000,
        // 16000 zeros follow; a track already that long gets none.
        if (block.pad_to <= have) return;
        const std::uint64_t gap = block.pad_to - have;
        stats.system_samples += gap;
        ok = write_zeros(writer, gap);
    } else {
        // The lead-in applies only while the track is empty; after any samples or padding, its
        // start is settled.
        if (block.played_ns != 0 && stats.system_samples.load() == 0)
            if (const std::uint64_t lead = lead_in(stats, block.played_ns); lead > 0) {
                stats.system_samples += lead;
                ok = write_zeros(writer, lead);
            }
        float peak = 0.0f;
        std::uint64_t sound = 0;
        for (float f : block.samples) {
            if (std::isnan(f)) continue;
            peak = std::max(peak, std::fabs(f));
            if (std::fabs(f) > kSoundLevel) ++sound;
        }
        if (peak > stats.system_peak.load()) stats.system_peak = peak;
        stats.system_samples += block.samples.size();
        stats.system_sound_samples += sound;
        // The samples are written even when the lead-in silence failed, and `&& ok` keeps that
        // earlier failure for the note below.
        ok = write_samples(writer, block.samples) && ok;
    }
    if (!ok) note_write_failure(stats);
}

namespace {

void system_writer(platform::Receiver<SystemBlock> blocks, WavWriter writer, std::shared_ptr<RecorderStats> stats) {
    while (auto block = blocks.recv()) take_system_block(*block, writer, *stats);
    finish_wav(writer);
}

void system_guard(SystemAudioApi api, RunningTap tap, platform::CancellationToken stop,
                  platform::Sender<SystemBlock> sender, std::shared_ptr<RecorderStats> stats,
                  std::shared_ptr<platform::Clock> clock, std::shared_ptr<std::atomic<std::uint64_t>> ticks) {
    std::uint32_t stall = 0;
    std::uint64_t prev_m = 0, prev_y = 0;
    bool running = true;
    for (; !clock->sleep_for(std::chrono::seconds(1), stop); ++*ticks) {
        const std::uint64_t m = stats->mic_samples.load(), y = stats->system_samples.load();
        // Only ticks where the microphone moved and the system track did not add up; any other
        // tick starts again from 0. Three in a row, about three seconds, reach `kStallTicks`.
        stall = (m > prev_m && y == prev_y) ? stall + 1 : 0;
        const bool asked = stats->system_restart_asked.exchange(false);
        prev_m = m;
        prev_y = y;
        // While no tap runs this test is passed over, so a failed start is tried again on the next
        // tick.
        if (running && !asked && stall < kStallTicks) continue;
        if (running) {
            stop_system_audio(api, tap);
            if (asked)
                platform::log::info(kTarget, "Meeting: the system audio starts again (asked for)");
            else
                platform::log::warn(kTarget, "Meeting: the system audio stopped; starting it again");
            stats->system_away = true;
            running = false;
        }
        // The order is queued before the new tap starts, so the silence lands ahead of its first
        // samples. Each failed try pads again up to the newer microphone count.
        sender.send(SystemBlock{{}, m});
        auto started = start_system_audio(api, sender);
        if (!started) {
            platform::log::info(kTarget, "Meeting: the system audio did not start again ({})", started.error());
            continue;
        }
        tap = std::move(*started);
        stats->system_away = false;
        ++stats->system_restarts;
        platform::log::info(kTarget, "Meeting: the system audio is back");
        stall = 0;
        running = true;
    }
    if (running) stop_system_audio(api, tap);
}

}  // namespace

std::expected<std::unique_ptr<SystemPart>, platform::FileError> SystemPart::start(
    SystemAudioApi api, const std::filesystem::path& meeting_dir, std::shared_ptr<RecorderStats> stats,
    std::shared_ptr<platform::Clock> clock) {
    if (!clock) clock = platform::default_clock();
    if (api.supported() != 1) {
        platform::log::info(kTarget, "Meeting: no system audio on this machine; microphone only");
        return nullptr;
    }
    auto [sender, receiver] = platform::make_channel<SystemBlock>();
    auto tap = start_system_audio(api, sender);
    if (!tap) {
        platform::log::warn(kTarget, "Meeting: the system audio tap did not start (status {})", tap.error());
        return nullptr;
    }
    // The file is created after the tap runs, so a machine without a working tap gets no empty
    // track; blocks arriving meanwhile wait in the channel.
    auto writer = create_wav(meeting_dir / lagring::kSystemTrack);
    if (!writer) {
        stop_system_audio(api, *tap);
        return std::unexpected(writer.error());
    }
    std::unique_ptr<SystemPart> part(new SystemPart());
    part->writer_ = platform::spawn_named(
        "sorvi-mote-systemlyd",
        [receiver = std::move(receiver), w = std::make_shared<WavWriter>(std::move(*writer)), stats]() mutable {
            system_writer(std::move(receiver), std::move(*w), stats);
        });
    // The sender is moved, not copied, into the guard: one left behind here would keep the channel
    // open and the writer waiting.
    part->guard_ = platform::spawn_named(
        "sorvi-mote-systemvakt",
        [api, tap = std::make_shared<RunningTap>(std::move(*tap)), stop = part->stop_guard_,
         sender = std::move(sender), stats, clock, ticks = part->ticks_]() mutable {
            system_guard(api, std::move(*tap), stop, std::move(sender), stats, clock, ticks);
        });
    return part;
}

void SystemPart::stop() {
    stop_guard_.cancel();
    if (guard_.joinable()) guard_.join();
    if (writer_.joinable()) writer_.join();
}

SystemPart::~SystemPart() { stop(); }

}  // namespace sorvi::mote::opptak
