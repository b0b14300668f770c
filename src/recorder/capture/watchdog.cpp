// The device thread after the open: serves its messages, classifies stream
// errors and watches for a suspended process, a device that never calls
// back or stops during a recording, and a delivery thread that stops.
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recorder/capture/internal.h"

namespace orvik_recorder::capture {
namespace {

namespace log = platform::log;
constexpr std::string_view kTarget = "orvik_recorder::capture::watchdog";
constexpr std::string_view kEngineTarget = "orvik_recorder::capture::engine";
using std::chrono::nanoseconds;

void start_notify(FailureHandler handler, CaptureError error) {
    try {
        std::thread t = platform::spawn_named("orvik-recorder-notify", [handler = std::move(handler), error]() mutable {
            try {
                handler(std::move(error));
            } catch (...) {
                log::error(kEngineTarget, "the failure handler panicked");
            }
        });
        t.detach();
    } catch (const std::exception& e) {
        log::error(kEngineTarget, "cannot spawn the failure notification thread: {}", e.what());
    }
}

}  // namespace

CaptureError run_time_error(const BackendError& e, backend::CaptureBackend& backend, const SharedEngine& shared) {
    RecorderErrorKind kind = RecorderErrorKind::Backend;
    switch (e.cls) {
        case BackendErrorClass::Invalidated:
        case BackendErrorClass::RouteChanged: kind = RecorderErrorKind::StreamInvalidated; break;
        case BackendErrorClass::Denied: kind = RecorderErrorKind::PermissionDenied; break;
        case BackendErrorClass::Unavailable:
            if (backend.permission_gate())
                kind = RecorderErrorKind::DeviceLost;
            else
                kind = backend.permission_status() == backend::kDenied ? RecorderErrorKind::PermissionDenied
                                                                        : RecorderErrorKind::DeviceLost;
            break;
        default: break;
    }
    CaptureError out = shared.error(kind, e.message);
    if (kind == RecorderErrorKind::PermissionDenied) out = CaptureError::message(std::move(out));
    return out;
}

void run_watchdog(std::shared_ptr<backend::CaptureBackend> backend, std::unique_ptr<backend::RunningStream> stream,
                  std::shared_ptr<SharedEngine> shared, platform::Receiver<DeviceThreadMessage>& messages,
                  const EngineDeadlines& d, FailureHandler handler) {
    SharedEngine& sh = *shared;
    auto release = [&] {
        if (!stream) return;
        const auto t0 = BootClock::now();
        stream.reset();
        log::debug(kEngineTarget, "stream released in {}", human(BootClock::now() - t0));
    };
    const Instant start = BootClock::now();
    {
        std::lock_guard lk(sh.tick_mu);
        sh.tick = {start, since_epoch(start)};
    }
    Instant stream_ref = start, last_callback_change = start, last_heartbeat_change = start;
    std::uint64_t last_callbacks = 0, last_heartbeat = 0;
    bool quiet = false;
    auto store = [&](CaptureError e) { sh.failure.set(std::move(e)); };

    for (;;) {
        bool timed_out = false;
        auto msg = messages.recv_for(d.watchdog_poll, &timed_out);
        if (!msg && !timed_out) break;  // every sender is gone
        if (msg) {
            switch (msg->kind) {
                case DeviceThreadMessage::Kind::StreamError:
                    if (stream) store(run_time_error(msg->error, *backend, sh));
                    break;
                case DeviceThreadMessage::Kind::FailureWake: break;
                case DeviceThreadMessage::Kind::Release:
                    release();
                    return;
                case DeviceThreadMessage::Kind::StreamControl:
                    if (stream) stream->set_recording_state(msg->control);
                    break;
            }
        }
        if (stream && sh.failure.empty()) {
            const Instant now = BootClock::now();
            bool stored = false;
            const std::optional<Instant> began = sh.recording_began();
            std::optional<nanoseconds> idle_gap;
            {
                std::lock_guard lk(sh.tick_mu);
                const nanoseconds now_e = since_epoch(now);
                const nanoseconds gap = std::max(nanoseconds(0), now_e - sh.tick.since_epoch);
                if (gap >= d.stall_bound) {
                    if (!began || *began > sh.tick.at) {
                        idle_gap = now - sh.tick.at;
                    } else {
                        store(sh.error(RecorderErrorKind::Stalled,
                                       fmt::format("the process was suspended for {} s during a recording (system sleep?), "
                                                   "so the audio has a gap (bound {} s)",
                                                   secs1(gap), secs1(d.stall_bound))));
                        stored = true;
                    }
                }
                sh.tick = {now, now_e};
            }
            if (idle_gap) {
                log::info(kTarget, "the process was suspended for {} s while idle (system sleep?)", secs1(*idle_gap));
                stream_ref += *idle_gap;
                last_callback_change += *idle_gap;
                last_heartbeat_change += *idle_gap;
            }
            const std::uint64_t callbacks = sh.callbacks.value.load(std::memory_order_relaxed);
            if (callbacks != last_callbacks) {
                if (quiet)
                    log::debug(kTarget, "audio callbacks resumed after {} s", secs1(now - last_callback_change));
                quiet = false;
                last_callbacks = callbacks;
                last_callback_change = now;
            }
            const std::uint64_t heartbeat = sh.heartbeat.value.load(std::memory_order_relaxed);
            if (heartbeat != last_heartbeat) last_heartbeat_change = now;
            if (!stored) {
                bool check_delivery = true;
                if (callbacks == 0) {
                    if (now - stream_ref >= d.no_audio_bound) {
                        store(sh.error(RecorderErrorKind::NoAudio,
                                       fmt::format("no audio {} s after the stream started (bound {} s)",
                                                   secs1(now - stream_ref), secs1(d.no_audio_bound))));
                        check_delivery = false;
                    }
                } else if (!began) {
                    if (now - last_callback_change >= d.stall_bound && !quiet) {
                        log::debug(kTarget,
                                   "no audio callbacks for {} s while idle (system sleep?); not a failure unless it lasts "
                                   "into a recording",
                                   secs1(now - last_callback_change));
                        quiet = true;
                    }
                } else {
                    const Instant ref = std::max(last_callback_change, *began);
                    if (now - ref >= d.stall_bound) {
                        store(sh.error(RecorderErrorKind::Stalled,
                                       fmt::format("no audio callback for {} s during a recording, after {} callbacks "
                                                   "(bound {} s)",
                                                   secs1(now - ref), callbacks, secs1(d.stall_bound))));
                        check_delivery = false;
                    }
                }
                if (check_delivery && now - last_heartbeat_change >= d.delivery_progress_bound)
                    store(sh.error(RecorderErrorKind::SinkStalled,
                                   fmt::format("the delivery thread made no progress for {} s (bound {} s)",
                                               secs1(now - last_heartbeat_change), secs1(d.delivery_progress_bound))));
            }
            last_heartbeat = heartbeat;
        }
        if (stream && sh.failure.empty())
            if (auto pending = stream->take_pending_error()) store(run_time_error(*pending, *backend, sh));
        if (!sh.failure.empty() && stream) {
            const CaptureError first = *sh.failure.get();
            log::at(failure_level(first.kind), kEngineTarget, "recorder failed: {}", first.display());
            release();
            if (handler) {
                start_notify(std::move(handler), first);
                handler = nullptr;
            }
        }
    }
    release();
}

}  // namespace orvik_recorder::capture
