// The device thread's first step: prepare the device, apply the request,
// build the resampler, the ring and the callbacks, and start the stream.
#include <cstdio>
#include <cstdlib>

#include "platform/base/log.h"
#include "recorder/capture/internal.h"

namespace orvik_recorder::capture {
namespace {

constexpr std::string_view kTarget = "orvik_recorder::capture::engine";

// For broken internal invariants only; errors a caller can handle are returned as CaptureError
// instead.
[[noreturn]] void broken(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

// Every check that can refuse the request runs before the stream is started, so an early return
// leaves no running stream behind. The order matters: the device is recorded first so that later
// errors can name it, and buffers are sized only once the format and channel choice are known.
std::expected<OpenedStream, CaptureError> open_platform_stream(backend::CaptureBackend& backend,
                                                               const CaptureRequest& request,
                                                               const std::shared_ptr<SharedEngine>& shared,
                                                               platform::Sender<DeviceThreadMessage> device_tx,
                                                               std::chrono::nanoseconds pause_ack_bound) {
    auto prepared = backend.open_stream(request.device_id);
    // No device is known yet, so this error carries none; a failure in build_and_start further
    // down does.
    if (!prepared) return std::unexpected(open_time_error(prepared.error(), std::nullopt));
    const InputDevice device = (*prepared)->device();
    shared->set_device_once(device);

    if (backend.permission_gate() && backend.permission_status() == backend::kDenied)
        return std::unexpected(CaptureError::message(shared->error(RecorderErrorKind::PermissionDenied)));

    const backend::PreparedFormat fmt = (*prepared)->format();
    const std::uint32_t rate = fmt.sample_rate;
    const std::uint16_t channels = fmt.channels;
    // A zero rate would also divide by zero when the resampler's output buffer is sized below.
    if (rate == 0 || channels == 0)
        return std::unexpected(
            shared->error(RecorderErrorKind::Backend, fmt::format("the device reports {} channels at {} Hz", channels, rate)));

    const ChannelSelection sel = request.channels;
    // Only a single-channel selection uses `index`. On a 2-channel device, 0 and 1 pass and 2 is
    // refused.
    if (sel.tag != 0 && sel.tag != 1 && sel.index >= channels)
        return std::unexpected(shared->error(
            RecorderErrorKind::InvalidChannel,
            fmt::format("channel {} requested; the device has {} (numbered from 0)", sel.index, channels)));
    const std::uint16_t out_channels = sel.delivered_channels(channels);
    const std::uint32_t delivered = request.sample_rate.value_or(rate);
    // The default chunk is about 10 ms, rounded to the nearest frame: 44100 Hz gives 441 and 22050
    // Hz gives 221. The minimum of 1 covers rates under 50 Hz.
    const std::size_t fpc = request.frames_per_chunk.value_or(std::max<std::size_t>(1, (delivered + 50) / 100));
    // At 16000 Hz the limit is 160000 frames. A requested rate of 0 with the default chunk also
    // ends here, since 1 > 0.
    if (fpc > std::size_t{10} * delivered)
        return std::unexpected(shared->error(RecorderErrorKind::UnsupportedFormat,
                                             fmt::format("frames_per_chunk {} is more than {} s at {} Hz", fpc, 10, delivered)));

    // Counted in samples, not frames: two seconds at the device's rate, after channel selection.
    // Stereo at 48000 Hz gives 192000 slots.
    const std::size_t capacity = std::size_t{2} * rate * out_channels;
    auto ring = std::make_shared<AudioRing>(capacity);
    RingProducer producer(ring);
    RingConsumer consumer(ring);
    auto state = std::make_unique<DeliveryState>(std::move(consumer));
    // With equal rates `resampler` stays null, and no staging buffer is allocated.
    if (rate != delivered) {
        auto r = Resampler::create(rate, delivered, out_channels);
        if (!r)
            return std::unexpected(shared->error(RecorderErrorKind::UnsupportedFormat,
                                                 fmt::format("cannot resample {} Hz to {} Hz: {}", rate, delivered, r.error())));
        state->resampler = std::move(*r);
        state->staging.assign(Resampler::kInputBlock * out_channels, 0.0f);
        // Reserves room for several blocks of output. From 48000 Hz to 16000 Hz in stereo this is
        // (341 + 64) * 8 * 2 = 6480 floats.
        state->resampled.reserve((Resampler::kInputBlock * delivered / rate + 64) * 8 * out_channels);
    }
    state->chunk.assign(fpc * out_channels, 0.0f);
    state->frames_per_chunk = fpc;
    state->channels = out_channels;
    state->native_rate = rate;
    state->delivered_rate = delivered;

    // Every slot is written once before the stream starts.
    {
        // This thread plays both ends of the ring, which is possible only while no callback holds
        // the producer; it has to come before the producer is moved away below.
        if (producer.free_slots() != capacity) broken("new audio ring has its full capacity available");
        auto [a, b] = producer.region(capacity);
        std::fill(a.begin(), a.end(), 0.0f);
        std::fill(b.begin(), b.end(), 0.0f);
        producer.commit(capacity);
        if (state->ring.readable() != capacity) broken("pre-filled audio ring is readable");
        // Consuming the zeros empties the ring again, so the silence never reaches a recording.
        state->ring.commit(capacity);
    }

    // The callback's lambda shares ownership, so the producer lives as long as the backend keeps
    // that callback.
    auto audio = std::make_shared<AudioProducer>(sel, std::move(producer), shared, channels);
    StreamErrorForwarder forward(std::move(device_tx), shared);
    const auto t0 = std::chrono::steady_clock::now();
    // This call starts the stream, so the ring, the counters and the error forwarder must all be
    // ready before it.
    auto running = (*prepared)->build_and_start([audio](const SampleSlice& s) { audio->push(s); },
                                                [forward](const BackendError& e) { forward(e); });
    if (!running) return std::unexpected(open_time_error(running.error(), device));
    // Errors built by SharedEngine before this point have no `since_start`; later ones measure
    // from here.
    shared->set_stream_started_once(BootClock::now());
    platform::log::debug(kTarget, "stream built and started in {:.3f}ms",
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

    OpenedStream out;
    out.stream = std::move(*running);
    out.device = device;
    // Carries both formats: the device's rate and channels first, then the delivered ones.
    out.description = StreamDescription{device.name, device.id, rate, channels, delivered, out_channels, fpc};
    out.delivery = std::move(state);
    out.pause_ack_bound = pause_ack_bound;
    return out;
}

}  // namespace orvik_recorder::capture
