// The delivery thread: empties the ring, resamples and chunks, hands chunks
// to the current recording's sink, and serves the engine's commands.
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recorder/capture/internal.h"

namespace orvik_recorder::capture {
namespace {

namespace log = platform::log;
constexpr std::string_view kTarget = "orvik_recorder::capture::delivery";
using namespace std::chrono_literals;

// Stops at the maximum instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The recording the delivery thread works on.
struct DeliveryRecording {
    std::unique_ptr<Sink> sink;
    // Moves one way, from Healthy to Failed or Panicked. Once it has left Healthy the sink gets no
    // more chunks, but the recording stays in place until a stop collects its report.
    enum class Status { Healthy, Failed, Panicked } status = Status::Healthy;
    std::optional<CaptureError> failure;
    std::string panic;
    Instant started{};
    std::optional<std::chrono::nanoseconds> first_chunk;
    std::optional<std::uint64_t> first_frame;  // the ring frame the recording begins with
    bool timed = false;  // the sink was told when that frame was captured
    // `read` counts frames at the native rate as they leave the ring, `delivered` counts frames
    // the sink accepted at the delivered rate, so the two differ when a resampler runs.
    // `silent_run` is the current run of all-zero frames.
    std::uint64_t dropped = 0, read = 0, delivered = 0, silent_run = 0, longest_silent = 0;
    // Counts the folds that found dropped frames, not the single drops behind them.
    std::uint32_t overruns = 0;
    bool heard = false;
    bool healthy() const { return status == Status::Healthy; }
};

// One loop that alternates between commands and audio. Samples go from the ring through read() and
// process(), then through the resampler if there is one, into the chunk buffer in append(), and
// out to the sink in hand(). The resampling and chunk buffers in st_ outlast a recording, so
// start() clears their counters and flush() empties them at the end.
class Delivery {
public:
    Delivery(platform::Receiver<DeliveryCommand> rx, std::shared_ptr<DeliveryState> st, std::chrono::nanoseconds bound,
             std::shared_ptr<SharedEngine> sh)
        : rx_(std::move(rx)), st_(std::move(st)), pause_ack_bound_(bound), sh_(std::move(sh)) {
        // The most samples one read takes: a twentieth of a second in whole frames. For 48000 Hz
        // stereo that is 2 * 2400 = 4800 samples. The lower limit of 1 keeps the step above zero
        // for rates under 20 Hz.
        step_ = std::size_t{st_->channels} * std::max<std::size_t>(st_->native_rate / 20, 1);
        started_ = BootClock::now();
    }
    // However the thread ends, later commands are refused and queued ones
    // dropped (a waiting stop sees its reply channel close).
    ~Delivery() {
        // Closing comes first; otherwise a command could be queued after the loop had found the
        // queue empty.
        rx_.close();
        while (rx_.try_recv()) {
        }
    }

    void run() {
        for (;;) {
            sh_->heartbeat.value.fetch_add(1, std::memory_order_relaxed);
            std::optional<DeliveryCommand> cmd;
            // With audio waiting, the queue is only polled so that reading goes on at once. With
            // an empty ring the thread sleeps in the queue, for at most 10 ms before it looks at
            // the ring again.
            if (st_->ring.readable() > 0) {
                cmd = rx_.try_recv();
            } else {
                bool timed_out = false;
                cmd = rx_.recv_for(10ms, &timed_out);
                if (!cmd && !timed_out) return;  // every sender is gone
            }
            if (cmd) {
                if (!serve(std::move(*cmd))) return;
                while (auto more = rx_.try_recv())
                    if (!serve(std::move(*more))) return;
            }
            if (rec_ && rec_->healthy()) {
                // Audio captured before the engine failed still reaches the sink: the ring and the
                // partial chunk are handed on first, and then the recording is marked as failed.
                if (auto f = sh_->failure.get()) {
                    drain();
                    flush();
                    // Checked again because flush() can itself end the recording through a
                    // resampler error or a throwing sink, and that first cause is kept.
                    if (rec_ && rec_->healthy()) fail(*f);
                }
            }
            // Runs without a healthy recording too, throwing the samples away, so that the ring
            // does not fill up between recordings.
            read(step_, !rec_ || !rec_->healthy());
            fold_dropped();
        }
    }

private:
    // False when the thread is to end.
    bool serve(DeliveryCommand cmd) {
        switch (cmd.kind) {
            case DeliveryCommand::Kind::Start: start(std::move(cmd.sink), cmd.sent_at); return true;
            case DeliveryCommand::Kind::Stop: stop(std::move(cmd.reply)); return true;
            case DeliveryCommand::Kind::Close: break;
        }
        // Close asks for a pause without waiting for the acknowledgement, and an active recording
        // is dropped with no report.
        sh_->pause_request.store(1, std::memory_order_release);
        if (rec_) {
            rec_.reset();
            log::debug(kTarget, "recorder closed during a recording; discarded it");
        }
        return false;
    }

    // Replaces a recording still in progress without reporting on it. Samples already in the ring
    // are kept and become the beginning of the new recording.
    void start(std::unique_ptr<Sink> sink, Instant sent_at) {
        rec_.reset();
        log::debug(kTarget, "start processed {} after it was sent; the recording begins with {} audio",
                   human(BootClock::now() - sent_at), st_->ring.readable() > 0 ? "the queued" : "the next");
        // Cleared so that frames lost before this point are not charged to the new recording.
        sh_->dropped_frames.value.store(0);
        sh_->platform_overruns.value.store(0);
        // Leftover staged input or a partial chunk from an abandoned recording would otherwise be
        // heard at the start of this one.
        st_->staged = 0;
        st_->chunk_frames = 0;
        st_->in_frames = 0;
        st_->out_frames = 0;
        if (st_->resampler) st_->resampler->reset();
        DeliveryRecording r;
        r.sink = std::move(sink);
        // With the engine already failed, the recording starts out as Failed: the sink gets no
        // audio, and the stop returns it together with this failure.
        if (auto f = sh_->failure.get()) {
            r.status = DeliveryRecording::Status::Failed;
            r.failure = std::move(f);
        }
        r.started = BootClock::now();
        rec_ = std::move(r);
    }

    // Ends a healthy recording by a handshake: ask for a pause, keep reading until it is
    // acknowledged, then drain and flush. A recording that already failed or panicked skips this
    // and is reported at once.
    void stop(platform::Sender<RecordingReport> reply) {
        if (!rec_) return;  // the stopping side sees the reply channel close
        if (rec_->healthy()) {
            fold_dropped();
            const bool slot_empty = sh_->failure.empty();
            bool acked = false;
            if (slot_empty) {
                // The old acknowledgement is cleared before the request goes up, so one left from
                // earlier cannot be taken for the answer to this request.
                sh_->pause_ack.store(0, std::memory_order_release);
                sh_->pause_request.store(1, std::memory_order_release);
                const Instant asked = BootClock::now();
                for (;;) {
                    if (sh_->pause_ack.load(std::memory_order_acquire) != 0) {
                        drain();
                        flush();
                        sh_->pause_ack.store(0, std::memory_order_release);
                        sh_->pause_request.store(0, std::memory_order_release);
                        acked = true;
                        break;
                    }
                    // A failure reported during the wait ends it early, since the acknowledgement
                    // may then never come.
                    if (!sh_->failure.empty()) break;
                    if (BootClock::now() - asked >= pause_ack_bound_) {
                        sh_->failure.set(sh_->error(
                            RecorderErrorKind::Stalled,
                            fmt::format("the audio callback did not run for {} s while stopping", secs1(pause_ack_bound_))));
                        break;
                    }
                    // Reading goes on during the wait so the ring keeps room for incoming audio;
                    // the thread sleeps only when there was nothing to read.
                    if (read(step_, false) == 0) std::this_thread::sleep_for(1ms);
                }
            }
            // No acknowledgement came, or none was asked for: what the ring holds now is still
            // delivered.
            if (!acked) {
                drain();
                flush();
            }
        }
        RecordingReport report = summarize();
        rec_.reset();
        reply.send(std::move(report));
    }

    // Writes the closing log lines and builds the report. It moves the sink out of the recording,
    // so the recording must be discarded afterwards, as stop() does.
    RecordingReport summarize() {
        DeliveryRecording& r = *rec_;
        const double rate = st_->native_rate;
        const auto length = BootClock::now() - r.started;
        if (r.read == 0 || r.heard) {
            // A run that lasts to the end is not yet in longest_silent, which is updated when
            // sound returns, so both are compared. The message needs at least one second, which is
            // 48000 frames at 48000 Hz.
            const std::uint64_t longest = std::max(r.longest_silent, r.silent_run);
            if (longest >= st_->native_rate && r.read > 0)
                log::debug(kTarget, "the recording contained {:.1f} s of exact digital silence: a muted device or a stalled stream",
                           static_cast<double>(longest) / rate);
        } else {
            log::warn(kTarget,
                      "the whole recording ({:.1f} s) was exact digital silence: microphone access denied, a muted device, or a "
                      "stale stream",
                      static_cast<double>(r.read) / rate);
        }
        if (const auto xruns = sh_->platform_overruns.value.exchange(0))
            log::warn(kTarget,
                      "the platform reported {} xruns during the recording: audio may be missing before the library received it, "
                      "not counted in dropped_frames",
                      xruns);
        std::string text = r.first_chunk
                               ? fmt::format("first audio after {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*r.first_chunk).count())
                               : std::string("no audio");
        text += fmt::format(", {} frames", r.delivered);
        if (r.dropped > 0) text += fmt::format(", {} dropped in {} overruns", r.dropped, r.overruns);

        RecordingReport out;
        out.sink = std::move(r.sink);
        out.dropped_frames = r.dropped;
        switch (r.status) {
            case DeliveryRecording::Status::Healthy:
                // A healthy recording can still end as Failed: when the pause times out, stop()
                // sets the shared failure without touching the recording's status.
                if (auto f = sh_->failure.get()) {
                    out.outcome = Outcome::Failed;
                    out.failure = std::move(f);
                } else {
                    out.outcome = Outcome::Completed;
                }
                break;
            case DeliveryRecording::Status::Failed:
                out.outcome = Outcome::Failed;
                out.failure = r.failure;
                break;
            case DeliveryRecording::Status::Panicked:
                out.outcome = Outcome::SinkPanicked;
                out.panic = r.panic;
                break;
        }
        const std::string secs = secs1(length);
        if (out.outcome == Outcome::Completed && r.dropped == 0)
            log::info(kTarget, "recording stopped after {} s: {}", secs, text);
        else if (out.outcome == Outcome::Completed)
            log::warn(kTarget, "recording stopped after {} s with audio dropped: {}", secs, text);
        else if (out.outcome == Outcome::Failed)
            log::warn(kTarget, "recording ended early after {} s ({}): {}", secs, kind_name(out.failure->kind), text);
        else
            log::warn(kTarget, "recording ended early after {} s (SinkPanicked): {}", secs, text);
        return out;
    }

    void fail(CaptureError e) {
        rec_->status = DeliveryRecording::Status::Failed;
        rec_->failure = std::move(e);
    }

    // Taking and clearing the counter in one step means each lost frame is counted once. Without a
    // healthy recording the number is thrown away.
    void fold_dropped() {
        const std::uint64_t n = sh_->dropped_frames.value.exchange(0);
        if (n == 0 || !rec_ || !rec_->healthy()) return;
        rec_->dropped = saturating_add(rec_->dropped, n);
        // Only the first overrun of a recording is logged here; the total appears in the closing
        // line.
        if (rec_->overruns++ == 0)
            log::warn(kTarget, "microphone capture ring dropped {} frames; continuing the active recording", n);
    }

    void drain() {
        // The amount is fixed on entry, so a callback that is still writing cannot keep this loop
        // going without end.
        std::size_t left = st_->ring.readable();
        const bool discard = !rec_ || !rec_->healthy();
        while (left > 0) {
            const std::size_t n = read(left, discard);
            // read() gives 0 when less than one whole frame is left.
            if (n == 0) break;
            left -= std::min(left, n);
        }
        fold_dropped();
    }

    std::size_t read(std::size_t bound, bool discard) {
        sh_->heartbeat.value.fetch_add(1, std::memory_order_relaxed);
        const std::size_t ch = st_->channels;
        std::size_t amount = std::min({step_, bound, st_->ring.readable()});
        // Rounds down to whole frames, so the channels stay aligned: 7 stereo samples become 6,
        // and the last one waits for its partner.
        amount -= amount % ch;
        if (amount == 0) return 0;
        if (!discard) {
            if (rec_ && !rec_->first_frame) rec_->first_frame = st_->frames_read;
            // Done before the samples are processed, so the sink hears the capture time ahead of
            // its first chunk.
            if (rec_ && !rec_->timed && !rec_->first_chunk) tell_first_frame();
            // The region may wrap round the end of the ring, hence two spans, the second of which
            // can be empty.
            auto [a, b] = st_->ring.region(amount);
            process(a);
            if (!b.empty()) process(b);
        } else if (!first_audio_) {
            note_first_audio();
        }
        // Committed after processing, because the spans point into the ring and the space may be
        // written again once it is released.
        st_->ring.commit(amount);
        // Advances for discarded samples as well; first_frame and the timing lookup rely on this
        // being a running count of frames taken from the ring.
        st_->frames_read += amount / ch;
        return amount;
    }

    // The capture time of the recording's first frame, once the stream's
    // timing gives it and before the first chunk, goes to the sink (the
    // resampler keeps its output on the input's time).
    void tell_first_frame() {
        DeliveryRecording& r = *rec_;
        const std::int64_t ns = sh_->timing.captured_ns(*r.first_frame, st_->native_rate);
        // Zero means the time is not known yet. `timed` stays false, and the next read tries again
        // until the first chunk has gone out.
        if (ns == 0 || !r.healthy()) return;
        r.timed = true;
        try {
            r.sink->on_first_frame(ns);
        } catch (...) {
            r.panic = platform::current_exception_text();
            log::error(kTarget, "the sink panicked; ending the recording: {}", r.panic);
            r.status = DeliveryRecording::Status::Panicked;
        }
    }

    void note_first_audio() {
        first_audio_ = true;
        log::debug(kTarget, "first audio arrived {} after the stream started", human(BootClock::now() - started_));
    }

    void process(std::span<const float> s) {
        if (!first_audio_) note_first_audio();
        if (!rec_) return;
        DeliveryRecording& r = *rec_;
        const std::size_t ch = st_->channels;
        const std::size_t frames = s.size() / ch;
        r.read += frames;
        for (std::size_t f = 0; f < frames; ++f) {
            bool sound = false;
            // A frame is silent only if every channel is exactly zero; the faintest noise on one
            // channel counts as sound.
            for (std::size_t c = 0; c < ch; ++c) sound |= s[f * ch + c] != 0.0f;
            if (sound) {
                r.longest_silent = std::max(r.longest_silent, r.silent_run);
                r.silent_run = 0;
                r.heard = true;
            } else {
                ++r.silent_run;
            }
        }
        if (!st_->resampler) {
            append(s.data(), frames);
            return;
        }
        st_->in_frames += frames;
        std::size_t at = 0;
        const std::size_t block = Resampler::kInputBlock;
        while (at < frames) {
            // The resampler is fed full blocks, and a remainder waits in staging for the next
            // call. If a block were 1024 frames with 1000 staged, 100 new frames would split into
            // 24 that complete it and 76 that stay staged.
            const std::size_t take = std::min(frames - at, block - st_->staged);
            std::copy_n(s.data() + at * ch, take * ch, st_->staging.data() + st_->staged * ch);
            st_->staged += take;
            at += take;
            if (st_->staged == block) {
                st_->staged = 0;
                if (!resample(st_->staging.data(), block, SIZE_MAX)) return;
            }
        }
    }

    // Runs one block and hands on at most `keep` of its output frames.
    bool resample(const float* in, std::size_t frames, std::uint64_t keep) {
        st_->resampled.clear();
        auto out = st_->resampler->process(in, frames, st_->resampled);
        if (!out) {
            processing_failure(fmt::format("resampler error: {}", out.error()));
            return false;
        }
        // `keep` cuts off padding at the end of a recording. out_frames counts what was kept,
        // which is the figure flush() compares with its target.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*out, keep));
        st_->out_frames += n;
        append(st_->resampled.data(), n);
        return true;
    }

    void processing_failure(std::string text) {
        // The recording takes the error that set() returns, not the one built here, so it matches
        // what the shared slot reports.
        CaptureError stored = sh_->failure.set(sh_->error(RecorderErrorKind::Processing, std::move(text)));
        if (rec_ && rec_->healthy()) fail(std::move(stored));
    }

    // Appends delivered frames to the chunk buffer, handing on every full chunk.
    void append(const float* p, std::size_t frames) {
        const std::size_t ch = st_->channels;
        const std::size_t fpc = st_->frames_per_chunk;
        while (frames > 0) {
            // With 480-frame chunks and 400 frames waiting, 200 new frames split into 80 that fill
            // the chunk and 120 that begin the next one.
            const std::size_t take = std::min(frames, fpc - st_->chunk_frames);
            std::copy_n(p, take * ch, st_->chunk.data() + st_->chunk_frames * ch);
            st_->chunk_frames += take;
            p += take * ch;
            frames -= take;
            if (st_->chunk_frames == fpc) {
                hand(fpc);
                st_->chunk_frames = 0;
            }
        }
    }

    // The sink gets the whole chunk buffer, and `real` says how many of its frames are audio; it
    // is less than a full chunk only for the last one, from flush(). A throwing sink ends the
    // recording, and that chunk is not counted as delivered.
    void hand(std::size_t real) {
        if (!rec_ || !rec_->healthy()) return;
        DeliveryRecording& r = *rec_;
        try {
            r.sink->on_chunk(std::span<const float>(st_->chunk), real, st_->channels);
        } catch (...) {
            r.panic = platform::current_exception_text();
            log::error(kTarget, "the sink panicked; ending the recording: {}", r.panic);
            r.status = DeliveryRecording::Status::Panicked;
            return;
        }
        if (!r.first_chunk) r.first_chunk = BootClock::now() - r.started;
        r.delivered += real;
    }

    void flush() {
        if (!rec_) return;
        if (st_->resampler) {
            // The output the input should yield, plus the resampler's delay, as its tail emerges
            // that much later. With 4800 frames in, 48000 to 16000 Hz and a delay of 10, this is
            // 1600 + 10 = 1610.
            const std::uint64_t expected =
                st_->in_frames * st_->delivered_rate / st_->native_rate + st_->resampler->output_delay();
            bool ok = true;
            if (st_->staged > 0) {
                const std::size_t staged = st_->staged;
                st_->staged = 0;
                // The inner min keeps the unsigned subtraction from wrapping when more frames than
                // expected are already out.
                ok = resample(st_->staging.data(), staged, expected - std::min(expected, st_->out_frames));
            }
            // Calls without input push out the tail held in the resampler. The limit of 8 passes
            // ends the loop even if nothing more emerges, and a shortfall is then reported as a
            // processing failure.
            for (int pass = 0; ok && pass < 8 && st_->out_frames < expected; ++pass)
                ok = resample(nullptr, 0, expected - st_->out_frames);
            if (ok && st_->out_frames < expected)
                processing_failure(
                    fmt::format("resampler tail incomplete: {} of {} frames emerged", st_->out_frames, expected));
        }
        if (st_->chunk_frames > 0) {
            const std::size_t real = st_->chunk_frames;
            // The buffer still holds samples of the previous chunk behind the real ones, so the
            // rest is overwritten with silence.
            std::fill(st_->chunk.begin() + static_cast<std::ptrdiff_t>(real * st_->channels), st_->chunk.end(), 0.0f);
            hand(real);
            st_->chunk_frames = 0;
        }
    }

    friend class DeliveryProbe;
    platform::Receiver<DeliveryCommand> rx_;
    std::shared_ptr<DeliveryState> st_;
    std::chrono::nanoseconds pause_ack_bound_;
    std::shared_ptr<SharedEngine> sh_;
    std::optional<DeliveryRecording> rec_;
    std::size_t step_ = 1;
    Instant started_{};
    bool first_audio_ = false;
};

// Gives direct access to start, drain and flush without the loop. The sending end of the channel
// is dropped at once, which does no harm as run() is not called.
DeliveryProbe::DeliveryProbe(std::shared_ptr<DeliveryState> state, std::shared_ptr<SharedEngine> shared)
    : d_(std::make_unique<Delivery>(platform::make_channel<DeliveryCommand>().second, std::move(state),
                                    std::chrono::seconds(1), std::move(shared))) {}
DeliveryProbe::~DeliveryProbe() = default;
void DeliveryProbe::start(std::unique_ptr<Sink> sink) { d_->start(std::move(sink), BootClock::now()); }
void DeliveryProbe::drain() { d_->drain(); }
void DeliveryProbe::flush() { d_->flush(); }

// Blocks until the loop ends by a Close command or by the loss of the senders; the temporary's
// destructor then closes the queue.
void run_delivery(platform::Receiver<DeliveryCommand> commands, std::shared_ptr<DeliveryState> state,
                  std::chrono::nanoseconds pause_ack_bound, std::shared_ptr<SharedEngine> shared) {
    Delivery(std::move(commands), std::move(state), pause_ack_bound, std::move(shared)).run();
}

}  // namespace orvik_recorder::capture
