/*
 * Runs one capture on two threads: the device thread opens the platform stream and keeps it until
 * release, and the delivery thread takes start and stop commands through a channel. Callers block
 * in open, stop and close, with bounded waits on channels that carry a result or close when a
 * thread ends. SharedEngine links the sides: it holds the stored failure, the recording's start
 * time, the watchdog tick and the sender to the device thread. A call to open must succeed before
 * start, stop or close can be used, and the destructor closes whatever is still running.
 */
#include "recorder/capture/engine.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recorder/capture/internal.h"

namespace orvik_recorder::capture {
namespace {

namespace log = platform::log;
constexpr std::string_view kTarget = "orvik_recorder::capture::engine";

// Settles who owns the stream when open times out at the moment the platform finishes. Whoever
// takes the mutex first decides: state 1 means the result is already in the channel, state 2 means
// the device thread must release the stream itself.
struct OpenCell {
    std::mutex mu;
    std::uint8_t state = 0;  // 0 waiting, 1 handed over, 2 abandoned
};

// What the opener gets back from the device thread. The stream is left out on purpose: it stays
// with the thread that opened it, which also releases it.
struct OpenResult {
    StreamDescription description;
    std::unique_ptr<DeliveryState> delivery;
    std::chrono::nanoseconds pause_ack_bound{0};
};
using OpenMessage = std::expected<OpenResult, CaptureError>;

// A thread with an exit channel that closes when the thread ends.
struct Worker {
    std::thread thread;
    platform::Receiver<int> exited;
};

// No value is ever sent on the exit channel, so a receive that ends before the deadline means the
// channel closed and the thread is at its end. A join after a true result is therefore short.
bool ended_within(Worker& w, std::chrono::nanoseconds d) {
    bool timed_out = false;
    w.exited.recv_for(d, &timed_out);
    return !timed_out;
}

}  // namespace

// Two locks with separate jobs: threads_mu covers device, delivery and delivery_leaving, and
// state_mu covers state. The remaining members are filled in by open before the engine is handed
// out and are not reassigned afterwards, so they are read without a lock.
struct EngineCore::Impl {
    platform::Sender<DeliveryCommand> commands;
    std::shared_ptr<SharedEngine> shared;
    std::shared_ptr<backend::CaptureBackend> backend;
    EngineDeadlines deadlines;
    std::mutex threads_mu;
    std::optional<Worker> device, delivery;
    // The exit of a delivery thread that closed the engine from inside its
    // sink and was let go: the engine's end waits for it.
    std::optional<platform::Receiver<int>> delivery_leaving;
    // Kept apart from the worker because a std::thread that was moved from or detached no longer
    // reports its id, while stop, close and the destructor still have to recognise calls made from
    // the sink.
    std::thread::id delivery_id;
    std::mutex state_mu;
    std::uint8_t state = 0;  // 0 idle, 1 recording, 2 stopping
    bool signal_recording = false;
};

EngineCore::EngineCore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

EngineCore::~EngineCore() {
    if (!impl_) return;
    if (auto r = close(); !r) log::warn("orvik_recorder", "closing the recorder on drop failed: {}", r.error().display());
    std::optional<platform::Receiver<int>> leaving;
    {
        std::lock_guard lk(impl_->threads_mu);
        leaving = std::move(impl_->delivery_leaving);
    }
    // When the engine is destroyed on the delivery thread itself, waiting here would be waiting
    // for its own end, so the wait is skipped.
    if (leaving && std::this_thread::get_id() != impl_->delivery_id) {
        bool timed_out = false;
        leaving->recv_for(impl_->deadlines.delivery_exit_deadline, &timed_out);
        if (timed_out) log::warn(kTarget, "the delivery thread did not end after the sink that closed the recorder returned");
    }
}

std::expected<std::unique_ptr<EngineCore>, CaptureError> EngineCore::open(std::shared_ptr<backend::CaptureBackend> backend,
                                                                          CaptureRequest request,
                                                                          FailureHandler failure_handler,
                                                                          EngineDeadlines d) {
    const Instant t0 = BootClock::now();
    // With a stop deadline at or below the pause bound, a stop could time out while a pause is
    // still within its allowance. That is a configuration mistake of the caller, so it aborts
    // instead of returning an error.
    if (d.stop_deadline <= d.pause_ack_bound) {
        std::fputs("stop's deadline must exceed the pause-acknowledgement bound\n", stderr);
        std::abort();
    }
    // Both limits are inclusive: 1000 and 768000 pass, 999 and 768001 are refused. A request
    // without a rate skips the check. Bad requests are turned away before any thread exists, so
    // there is nothing to undo.
    if (request.sample_rate && (*request.sample_rate < 1000 || *request.sample_rate > 768000))
        return std::unexpected(CaptureError::of(
            RecorderErrorKind::UnsupportedFormat,
            fmt::format("sample_rate {} Hz is outside {}..={} Hz", *request.sample_rate, 1000, 768000)));
    if (request.frames_per_chunk && *request.frames_per_chunk == 0)
        return std::unexpected(CaptureError::of(RecorderErrorKind::UnsupportedFormat, "frames_per_chunk must be at least 1"));

    auto [device_tx, device_rx] = platform::make_channel<DeviceThreadMessage>();
    auto shared = std::make_shared<SharedEngine>(device_tx);
    auto cell = std::make_shared<OpenCell>();
    auto [result_tx, result_rx] = platform::make_channel<OpenMessage>();
    auto [dev_exit_tx, dev_exit_rx] = platform::make_channel<int>();

    auto impl = std::make_unique<Impl>();
    impl->shared = shared;
    impl->backend = backend;
    impl->deadlines = d;
    impl->signal_recording = request.signal_recording;

    std::thread device_thread;
    try {
        device_thread = platform::spawn_named(
            "orvik-recorder-device",
            [backend, request, d, shared, cell, result_tx = std::move(result_tx), exit_tx = std::move(dev_exit_tx),
             rx = std::move(device_rx), handler = std::move(failure_handler)]() mutable {
                // Declared first, so it is destroyed after `opened` and `lk`: on the early returns
                // the exit is not told while this body still holds a stream.
                auto exit_guard = std::move(exit_tx);
                auto opened = open_platform_stream(*backend, request, shared, shared->device_tx, d.pause_ack_bound);
                // Locked only once the platform call has returned. A call that hangs therefore
                // can't block the opener, which needs this mutex after its timeout.
                std::unique_lock lk(cell->mu);
                if (!opened) {
                    cell->state = 1;
                    result_tx.send(std::unexpected(std::move(opened.error())));
                    return;
                }
                // The opener has given up and nobody will receive the stream, so it is released
                // here, with the lock dropped first because the release may take time.
                if (cell->state == 2) {
                    lk.unlock();
                    log::warn(kTarget, "the platform finished opening a stream after open timed out; releasing it");
                    opened->stream.reset();
                    log::debug(kTarget, "released the late-opened stream");
                    return;
                }
                // State and message change under one lock, so an opener that sees 1 can count on
                // the result being in the channel.
                cell->state = 1;
                result_tx.send(OpenResult{opened->description, std::move(opened->delivery), opened->pause_ack_bound});
                lk.unlock();
                // One result is all this channel carries. Without the reset the sender would live
                // until run_watchdog returns.
                result_tx.reset();
                run_watchdog(backend, std::move(opened->stream), shared, rx, d, std::move(handler));
            });
    } catch (const std::exception& e) {
        return std::unexpected(CaptureError::of(RecorderErrorKind::Backend, fmt::format("cannot spawn a thread: {}", e.what())));
    }
    // Messages to the device thread go through `shared->device_tx` only, so
    // the channel disconnects once the engine's shared state is gone.
    device_tx.reset();

    bool timed_out = false;
    std::optional<OpenMessage> got = result_rx.recv_for(d.open_timeout, &timed_out);
    // The wait ran out, but the result may have arrived between the timeout and the lock. With a
    // 10 s timeout and a result sent at 10.001 s, state is already 1, so the result is taken and
    // open goes on as usual. Otherwise state becomes 2 and the device thread cleans up.
    if (!got && timed_out) {
        std::unique_lock lk(cell->mu);
        if (cell->state == 1) {
            lk.unlock();
            got = result_rx.recv();
        } else {
            cell->state = 2;
            lk.unlock();
            CaptureError e = CaptureError::of(RecorderErrorKind::OpenTimedOut,
                                              fmt::format("no result within {} s", secs1(d.open_timeout)));
            log::warn(kTarget, "{}; the opening thread is detached and will release the stream if the platform call ever completes",
                      e.display());
            // Destroying a joinable std::thread ends the process, so it must be detached. The
            // thread can outlive this call because its lambda holds its own shared pointers to the
            // backend, the shared state and the cell.
            device_thread.detach();
            return std::unexpected(e);
        }
    }
    // Nothing received and no timeout: the channel closed without a message, so the thread is
    // ending and the join won't hang on the platform.
    if (!got) {
        device_thread.join();
        return std::unexpected(CaptureError::of(RecorderErrorKind::Processing, "the device thread exited during open"));
    }
    if (!*got) {
        device_thread.join();
        log::warn(kTarget, "open failed: {}", got->error().display());
        return std::unexpected(got->error());
    }
    OpenResult opened = std::move(**got);

    auto [cmd_tx, cmd_rx] = platform::make_channel<DeliveryCommand>();
    auto [del_exit_tx, del_exit_rx] = platform::make_channel<int>();
    std::thread delivery_thread;
    try {
        delivery_thread = platform::spawn_named(
            "orvik-recorder-delivery",
            [rx = std::move(cmd_rx), st = std::shared_ptr<DeliveryState>(std::move(opened.delivery)),
             bound = opened.pause_ack_bound, shared, exit_tx = std::move(del_exit_tx)]() mutable {
                // Declared first, so the exit is told once nothing of the
                // thread's is left.
                auto exit_guard = std::move(exit_tx);
                // Captures outlive the body's locals. Moving this one into a local declared after
                // exit_guard lets go of the shared state before the exit is told.
                auto own_shared = std::move(shared);
                run_delivery(std::move(rx), std::move(st), bound, own_shared);
            });
    } catch (const std::exception& e) {
        // The stream is already open on the device thread, so it is told to release it. The thread
        // is detached, and open returns the error without waiting for the release.
        shared->device_tx.send(DeviceThreadMessage{DeviceThreadMessage::Kind::Release, {}, 0});
        device_thread.detach();
        return std::unexpected(CaptureError::of(RecorderErrorKind::Backend, fmt::format("cannot spawn a thread: {}", e.what())));
    }
    impl->commands = std::move(cmd_tx);
    impl->delivery_id = delivery_thread.get_id();
    impl->device = Worker{std::move(device_thread), std::move(dev_exit_rx)};
    impl->delivery = Worker{std::move(delivery_thread), std::move(del_exit_rx)};

    const StreamDescription& s = opened.description;
    log::info(kTarget, "opened {} ({}) in {} ms at {} Hz, {} ch; delivering {} Hz, {} ch, {}-frame chunks", s.device_name,
              s.device_id, std::chrono::duration_cast<std::chrono::milliseconds>(BootClock::now() - t0).count(),
              s.native_rate, s.native_channels, s.delivered_rate, s.delivered_channels, s.frames_per_chunk);
    std::unique_ptr<EngineCore> core(new EngineCore(std::move(impl)));
    core->description_ = s;
    return core;
}

// On each error path the sink goes back to the caller inside StartError. The state lock is held
// throughout, so a concurrent stop sees either no recording or one whose start command has been
// sent.
std::expected<void, EngineCore::StartError> EngineCore::start(std::unique_ptr<Sink> sink) {
    Impl& m = *impl_;
    std::lock_guard lk(m.state_mu);
    if (m.state != 0) return std::unexpected(StartError{CaptureError::of(RecorderErrorKind::AlreadyRecording), std::move(sink)});
    // A stored failure blocks further recordings on this engine. The permission denial below is
    // stored too, so the next start ends here.
    if (auto f = m.shared->failure.get()) return std::unexpected(StartError{*f, std::move(sink)});
    if (m.backend->permission_gate() && m.backend->permission_status() == backend::kDenied) {
        CaptureError stored = m.shared->failure.set(CaptureError::message(m.shared->error(RecorderErrorKind::PermissionDenied)));
        return std::unexpected(StartError{std::move(stored), std::move(sink)});
    }
    // A closed channel (the delivery thread is gone) gives the command back, with the sink.
    DeliveryCommand cmd;
    cmd.kind = DeliveryCommand::Kind::Start;
    cmd.sink = std::move(sink);
    cmd.sent_at = BootClock::now();
    // `sink` was moved into the command, so on a closed channel it has to be recovered from the
    // command that comes back.
    if (auto unsent = m.commands.send_or_return(std::move(cmd))) {
        CaptureError stored = m.shared->failure.set(m.shared->error(RecorderErrorKind::Processing, "the delivery thread exited"));
        return std::unexpected(StartError{std::move(stored), std::move(unsent->sink)});
    }
    m.state = 1;
    m.shared->set_recording_began(BootClock::now());
    if (m.signal_recording) m.shared->device_tx.send(DeviceThreadMessage{DeviceThreadMessage::Kind::StreamControl, {}, 1});
    return {};
}

std::expected<RecordingReport, CaptureError> EngineCore::stop() {
    Impl& m = *impl_;
    // The report comes from the delivery thread. Waiting for it on that same thread could only end
    // in the deadline, so the call is refused and state stays at 1.
    if (std::this_thread::get_id() == m.delivery_id) {
        log::warn(kTarget, "stop called from inside the sink; the recording continues");
        return std::unexpected(CaptureError::of(RecorderErrorKind::StopFromSink));
    }
    {
        std::lock_guard lk(m.state_mu);
        if (m.state != 1) return std::unexpected(CaptureError::of(RecorderErrorKind::NotRecording));
        // The lock is not held during the wait below. State 2 keeps others out meanwhile: a second
        // stop gets NotRecording and a start gets AlreadyRecording.
        m.state = 2;
    }
    // Runs before the stop command, so that a gap from a suspension is stored as a failure before
    // the report is asked for.
    check_suspension();
    std::expected<RecordingReport, CaptureError> result = std::unexpected(CaptureError::of(RecorderErrorKind::Processing));
    auto stalled = m.shared->failure.get();
    // The sink is already known not to return, so asking for a report would only spend the whole
    // stop deadline.
    if (stalled && stalled->kind == RecorderErrorKind::SinkStalled) {
        result = std::unexpected(*stalled);
    } else {
        auto [reply_tx, reply_rx] = platform::make_channel<RecordingReport>();
        DeliveryCommand cmd;
        cmd.kind = DeliveryCommand::Kind::Stop;
        cmd.reply = std::move(reply_tx);
        if (!m.commands.send(std::move(cmd))) {
            result = std::unexpected(
                m.shared->failure.set(m.shared->error(RecorderErrorKind::Processing, "the delivery thread exited")));
        } else {
            bool timed_out = false;
            auto report = reply_rx.recv_for(m.deadlines.stop_deadline, &timed_out);
            if (report) {
                result = std::move(*report);
            } else if (!timed_out) {
                result = std::unexpected(
                    m.shared->failure.set(m.shared->error(RecorderErrorKind::Processing, "the delivery thread exited")));
            } else {
                // The caller gets an error and no sink, since the sink is still with the delivery
                // thread. An earlier failure wins over this one, and then the stall is only
                // logged.
                CaptureError e = m.shared->error(RecorderErrorKind::SinkStalled,
                                                 fmt::format("stop did not complete within {} s", secs1(m.deadlines.stop_deadline)));
                CaptureError first = m.shared->failure.set(e);
                if (first.kind != RecorderErrorKind::SinkStalled) log::error(kTarget, "recording lost: {}", e.display());
                result = std::unexpected(first);
            }
        }
    }
    if (m.signal_recording) m.shared->device_tx.send(DeviceThreadMessage{DeviceThreadMessage::Kind::StreamControl, {}, 0});
    // Cleared before state returns to 0. In the other order a start on another thread could set
    // its own start time and have it erased here.
    m.shared->set_recording_began(std::nullopt);
    std::lock_guard lk(m.state_mu);
    m.state = 0;
    return result;
}

std::expected<void, CaptureError> EngineCore::close() {
    Impl& m = *impl_;
    std::optional<Worker> device, delivery;
    const bool from_sink = std::this_thread::get_id() == m.delivery_id;
    {
        std::lock_guard lk(m.threads_mu);
        device = std::move(m.device);
        delivery = std::move(m.delivery);
        // Moving from an optional leaves it engaged with an empty worker. Without the resets a
        // second close would find the workers again and try to join threads that are gone.
        m.device.reset();
        m.delivery.reset();
        // Closed from inside the sink: the exit is kept in the same step
        // that takes the workers, so an end on another thread that finds
        // them gone always waits for this thread (and this close) to end.
        if (delivery && from_sink) m.delivery_leaving = std::move(delivery->exited);
    }
    // An earlier close took the workers, so this one has nothing to do and succeeds, even if the
    // earlier one returned CloseTimedOut.
    if (!device && !delivery) return {};
    m.commands.send(DeliveryCommand{});
    // Both threads get their message before either wait begins, so they wind down side by side.
    // The waits add up at worst: deadlines of 5 s and 2 s bound them at 7 s.
    m.shared->device_tx.send(DeviceThreadMessage{DeviceThreadMessage::Kind::Release, {}, 0});
    std::expected<void, CaptureError> result;
    if (device) {
        if (ended_within(*device, m.deadlines.release_deadline)) {
            device->thread.join();
        } else {
            CaptureError e = m.shared->error(RecorderErrorKind::CloseTimedOut,
                                             fmt::format("the platform did not release the stream within {} s",
                                                         secs1(m.deadlines.release_deadline)));
            log::warn(kTarget, "{}; the device thread is detached and the stream may stay open until the process exits",
                      e.display());
            device->thread.detach();
            result = std::unexpected(std::move(e));
        }
    }
    if (delivery) {
        // A thread can't join itself. The destructor waits on delivery_leaving instead, if it runs
        // on another thread.
        if (from_sink) {
            log::debug(kTarget, "closed from inside the sink; the delivery thread exits after it returns");
            delivery->thread.detach();
        } else if (ended_within(*delivery, m.deadlines.delivery_exit_deadline)) {
            delivery->thread.join();
        } else {
            log::warn(kTarget, "the delivery thread is still inside the sink; it is detached");
            delivery->thread.detach();
        }
    }
    // The result speaks for the device thread alone: a delivery thread stuck in its sink is
    // logged, but close still succeeds.
    if (result) log::debug(kTarget, "recorder closed");
    return result;
}

void EngineCore::check_suspension() {
    Impl& m = *impl_;
    SharedEngine& sh = *m.shared;
    if (!sh.failure.empty()) return;
    const auto began = sh.recording_began();
    std::chrono::nanoseconds gap;
    Instant last_tick;
    {
        std::lock_guard lk(sh.tick_mu);
        last_tick = sh.tick.at;
        gap = std::max(std::chrono::nanoseconds(0), since_epoch(BootClock::now()) - sh.tick.since_epoch);
    }
    // The recording must have begun by the last tick, or the gap isn't its own. With a 3 s bound,
    // a last tick at 100 s and a check at 140 s, a recording begun at 95 s is marked Stalled,
    // while one begun at 120 s is left alone. A gap equal to the bound counts.
    if (gap >= m.deadlines.stall_bound && began && *began <= last_tick)
        sh.failure.set(sh.error(RecorderErrorKind::Stalled,
                                fmt::format("the process was suspended for {} s during a recording (system sleep?), so the "
                                            "audio has a gap (bound {} s)",
                                            secs1(gap), secs1(m.deadlines.stall_bound))));
}

}  // namespace orvik_recorder::capture
