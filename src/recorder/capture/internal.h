#pragma once
// The engine's inner pieces: the stream open on the device thread, the
// delivery thread's loop and the watchdog loop.
#include <memory>
#include <vector>

#include "recorder/capture/engine.h"
#include "recorder/capture/resampler.h"
#include "recorder/capture/transport.h"

namespace orvik_recorder::capture {

// What the delivery thread works with, all allocated before the stream starts.
struct DeliveryState {
    explicit DeliveryState(RingConsumer r) : ring(std::move(r)) {}
    RingConsumer ring;
    std::unique_ptr<Resampler> resampler;
    std::vector<float> staging;  // one resampler input block
    std::size_t staged = 0;      // frames in `staging`
    std::vector<float> resampled;
    std::vector<float> chunk;
    std::size_t chunk_frames = 0;
    std::size_t frames_per_chunk = 0;
    std::uint16_t channels = 1;  // delivered
    std::uint32_t native_rate = 0;
    std::uint32_t delivered_rate = 0;
    std::uint64_t in_frames = 0, out_frames = 0;
    std::uint64_t frames_read = 0;  // ring frames taken since the stream began, kept or not
};

struct OpenedStream {
    std::unique_ptr<backend::RunningStream> stream;
    InputDevice device;
    StreamDescription description;
    std::unique_ptr<DeliveryState> delivery;
    std::chrono::nanoseconds pause_ack_bound{0};
};

std::expected<OpenedStream, CaptureError> open_platform_stream(backend::CaptureBackend& backend,
                                                               const CaptureRequest& request,
                                                               const std::shared_ptr<SharedEngine>& shared,
                                                               platform::Sender<DeviceThreadMessage> device_tx,
                                                               std::chrono::nanoseconds pause_ack_bound);

// Start carries the sink and the instant it was sent; Stop the sending end
// of a one-shot reply channel; Close nothing.
struct DeliveryCommand {
    enum class Kind { Start, Stop, Close };
    Kind kind = Kind::Close;
    std::unique_ptr<Sink> sink;
    Instant sent_at{};
    platform::Sender<RecordingReport> reply;
};

class Delivery;
// The delivery thread's work without the thread: for measuring the path
// from the ring through the resampler and the chunker to a sink.
class DeliveryProbe {
public:
    DeliveryProbe(std::shared_ptr<DeliveryState> state, std::shared_ptr<SharedEngine> shared);
    ~DeliveryProbe();
    void start(std::unique_ptr<Sink> sink);
    void drain();  // reads everything readable into the recording
    void flush();  // the resampler's tail and the last chunk

private:
    std::unique_ptr<Delivery> d_;
};

void run_delivery(platform::Receiver<DeliveryCommand> commands, std::shared_ptr<DeliveryState> state,
                  std::chrono::nanoseconds pause_ack_bound, std::shared_ptr<SharedEngine> shared);

// The run-time conversion of a running stream's error.
CaptureError run_time_error(const BackendError& e, backend::CaptureBackend& backend, const SharedEngine& shared);

void run_watchdog(std::shared_ptr<backend::CaptureBackend> backend, std::unique_ptr<backend::RunningStream> stream,
                  std::shared_ptr<SharedEngine> shared, platform::Receiver<DeviceThreadMessage>& messages,
                  const EngineDeadlines& deadlines, FailureHandler failure_handler);

}  // namespace orvik_recorder::capture
