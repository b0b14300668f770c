#pragma once
// The capture engine: one input device turned into fixed-size chunks of
// float samples at a requested rate and channel layout, handed to a sink on
// a thread of its own.
//
// Use: open (the device runs from then on), any number of start/stop pairs
// (one recording each: start hands the sink over, stop gives it back with a
// report), close. Every blocking step has a deadline; the threads are named
// ("orvik-recorder-device", "orvik-recorder-delivery",
// "orvik-recorder-notify"); the first failure of a capture is stored once and
// handed to the owner's failure handler on the notify thread.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "recorder/backend/backend.h"
#include "recorder/capture/shared.h"

namespace orvik_recorder::capture {

// Receives a recording's chunks on the delivery thread: `frames_per_chunk`
// frames of interleaved floats, `frames` of them real (fewer only in the
// zero-padded last chunk). An exception ends the recording (SinkPanicked).
class Sink {
public:
    virtual ~Sink() = default;
    virtual void on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) = 0;
    // When the recording's first frame was captured, on the monotonic clock
    // (steady_clock, in ns), as the device's timing tells it: once, before
    // the first chunk, and only when the device tells it.
    virtual void on_first_frame(std::int64_t captured_ns) {}
};

using FailureHandler = std::function<void(CaptureError)>;

struct StreamDescription {
    std::string device_name, device_id;
    std::uint32_t native_rate = 0;
    std::uint16_t native_channels = 0;
    std::uint32_t delivered_rate = 0;
    std::uint16_t delivered_channels = 0;
    std::size_t frames_per_chunk = 0;
};

enum class Outcome { Completed, Failed, SinkPanicked };

template <class S>
struct Report {
    std::unique_ptr<S> sink;
    Outcome outcome = Outcome::Completed;
    std::optional<CaptureError> failure;  // with Failed
    std::string panic;                    // with SinkPanicked
    std::uint64_t dropped_frames = 0;
};
using RecordingReport = Report<Sink>;

class EngineCore;

// The engine for one sink type.
template <class S>
class CaptureEngine {
public:
    static std::expected<std::unique_ptr<CaptureEngine>, CaptureError> open(
        std::shared_ptr<backend::CaptureBackend> backend, CaptureRequest request, FailureHandler failure_handler,
        EngineDeadlines deadlines);

    struct StartError {
        CaptureError error;
        std::unique_ptr<S> sink;  // given back untouched
    };
    std::expected<void, StartError> start(std::unique_ptr<S> sink);
    std::expected<Report<S>, CaptureError> stop();
    std::expected<void, CaptureError> close();
    void check_suspension();
    const StreamDescription& description() const;

private:
    explicit CaptureEngine(std::unique_ptr<EngineCore> core) : core_(std::move(core)) {}
    std::unique_ptr<EngineCore> core_;
};

// The sink-independent engine.
class EngineCore {
public:
    static std::expected<std::unique_ptr<EngineCore>, CaptureError> open(
        std::shared_ptr<backend::CaptureBackend> backend, CaptureRequest request, FailureHandler failure_handler,
        EngineDeadlines deadlines);
    // Closes; a close error is logged.
    ~EngineCore();

    struct StartError {
        CaptureError error;
        std::unique_ptr<Sink> sink;
    };
    std::expected<void, StartError> start(std::unique_ptr<Sink> sink);
    std::expected<RecordingReport, CaptureError> stop();
    std::expected<void, CaptureError> close();
    void check_suspension();
    const StreamDescription& description() const { return description_; }

    struct Impl;

private:
    explicit EngineCore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    StreamDescription description_;
};

template <class S>
std::expected<std::unique_ptr<CaptureEngine<S>>, CaptureError> CaptureEngine<S>::open(
    std::shared_ptr<backend::CaptureBackend> backend, CaptureRequest request, FailureHandler failure_handler,
    EngineDeadlines deadlines) {
    auto core = EngineCore::open(std::move(backend), std::move(request), std::move(failure_handler), deadlines);
    if (!core) return std::unexpected(core.error());
    return std::unique_ptr<CaptureEngine<S>>(new CaptureEngine<S>(std::move(*core)));
}

template <class S>
std::expected<void, typename CaptureEngine<S>::StartError> CaptureEngine<S>::start(std::unique_ptr<S> sink) {
    auto r = core_->start(std::move(sink));
    if (r) return {};
    return std::unexpected(StartError{std::move(r.error().error),
                                      std::unique_ptr<S>(static_cast<S*>(r.error().sink.release()))});
}

template <class S>
std::expected<Report<S>, CaptureError> CaptureEngine<S>::stop() {
    auto r = core_->stop();
    if (!r) return std::unexpected(r.error());
    return Report<S>{std::unique_ptr<S>(static_cast<S*>(r->sink.release())), r->outcome, std::move(r->failure),
                     std::move(r->panic), r->dropped_frames};
}

template <class S>
std::expected<void, CaptureError> CaptureEngine<S>::close() {
    return core_->close();
}

template <class S>
void CaptureEngine<S>::check_suspension() {
    core_->check_suspension();
}

template <class S>
const StreamDescription& CaptureEngine<S>::description() const {
    return core_->description();
}

}  // namespace orvik_recorder::capture
