/*
 * Records a meeting's microphone into its WAV track and keeps that going when the device fails or
 * sends only zeros. MeetingRecorder::start creates the file, then starts the microphone, a
 * supervisor thread and the system audio, in that order. From then on the supervisor handles the
 * capture: failures and the stop request reach it as events in MicEvents, and a second without
 * events makes it run its periodic checks. stop() sends the stop event, joins the thread and
 * returns the length. Both tracks share one RecorderStats, whose sample counts show how much
 * silence a reopened microphone owes.
 */
#include "sorvi/mote/mikrofon.h"

#include <algorithm>
#include <system_error>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "recorder/capture/engine.h"
#include "sorvi/mote/demp.h"
#include "sorvi/mote/lagring.h"

namespace fs = std::filesystem;
namespace cap = orvik_recorder::capture;

namespace sorvi::mote::opptak {

namespace {

// Carries the number of the opening that failed, so supervise() can drop news of a capture it has
// already replaced.
struct MicFailure {
    std::uint64_t generation = 0;
    std::string kind;
};
struct MicStop {};
using MicEvent = std::variant<MicFailure, MicStop>;

// The supervisor's mailbox: many senders, one receiver that waits on the
// injectable clock.
struct MicEvents {
    std::mutex mu;
    std::deque<MicEvent> queue;
    platform::CancellationToken wake;

    void push(MicEvent e) {
        platform::CancellationToken to_wake;
        {
            std::lock_guard lk(mu);
            queue.push_back(std::move(e));
            to_wake = wake;
        }
        to_wake.cancel();
    }
    // The next event within `d`, or none.
    std::optional<MicEvent> wait(platform::Clock& clock, std::chrono::nanoseconds d) {
        // Fixed once, so early wake-ups do not lengthen the wait. The queue is looked at before
        // the time: an event already there is returned even when `d` is zero.
        const auto deadline = clock.now() + d;
        for (;;) {
            platform::CancellationToken token;
            {
                std::lock_guard lk(mu);
                if (!queue.empty()) {
                    MicEvent e = std::move(queue.front());
                    queue.pop_front();
                    return e;
                }
                // Stored under the same lock as the look at the queue: a later push cancels this
                // very token, so no event slips in unnoticed between the check and the sleep.
                wake = token;
            }
            const auto now = clock.now();
            if (now >= deadline) return std::nullopt;
            clock.sleep_for(deadline - now, token);
        }
    }
};

constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(250), std::chrono::milliseconds(500),
                                                 std::chrono::seconds(1),        std::chrono::seconds(2),
                                                 std::chrono::seconds(4),        std::chrono::seconds(5)};

// The capture engine's sink for one meeting's microphone.
struct EngineSink final : cap::Sink {
    std::shared_ptr<MicSink> sink;
    explicit EngineSink(std::shared_ptr<MicSink> s) : sink(std::move(s)) {}
    void on_chunk(std::span<const float> chunk, std::size_t frames, std::uint16_t channels) override {
        // Passes on frames times channels samples, cut to what the chunk really holds: 480 frames
        // of one channel give 480 samples. A channel count of 0 is taken as 1.
        deliver(*sink, chunk.first(std::min(chunk.size(), frames * std::max<std::uint16_t>(channels, 1))));
    }
    void on_first_frame(std::int64_t captured_ns) override { align_microphone(*sink, captured_ns); }
};

// The sink goes to the engine wrapped in an EngineSink and comes back out of the engine's report
// at stop(). An error from stop() means it was not returned, which Mic::release answers with a new
// sink.
class EngineCapture final : public MicCapture {
public:
    EngineCapture(std::unique_ptr<cap::CaptureEngine<EngineSink>> e, bool chosen) : engine_(std::move(e)), chosen_(chosen) {}
    std::expected<void, std::string> start(std::shared_ptr<MicSink> sink) override {
        auto r = engine_->start(std::make_unique<EngineSink>(std::move(sink)));
        if (!r) return std::unexpected(r.error().error.display());
        return {};
    }
    std::expected<std::shared_ptr<MicSink>, std::string> stop() override {
        auto r = engine_->stop();
        if (!r) return std::unexpected(r.error().display());
        if (!r->sink) return std::unexpected(std::string("no sink in the report"));
        return r->sink->sink;
    }
    std::expected<void, std::string> close() override {
        auto r = engine_->close();
        if (!r) return std::unexpected(r.error().display());
        return {};
    }
    bool on_chosen() const override { return chosen_; }

private:
    std::unique_ptr<cap::CaptureEngine<EngineSink>> engine_;
    bool chosen_;
};

// The microphones a track may open: every listed input but the monitors of
// outputs (a monitor records the speakers, not the user).
struct Microphones {
    std::vector<orvik_recorder::InputDevice> devices;
    bool default_is_monitor = false;

    const orvik_recorder::InputDevice* named(const std::string& name) const {
        for (const auto& d : devices)
            if (d.name == name) return &d;
        return nullptr;
    }
    const orvik_recorder::InputDevice* default_input() const {
        for (const auto& d : devices)
            if (d.is_default) return &d;
        return nullptr;
    }
};

class EngineMicrophones final : public MicOpener {
public:
    explicit EngineMicrophones(std::shared_ptr<orvik_recorder::backend::CaptureBackend> b) : backend_(std::move(b)) {}
    // Falls back to the default input if the chosen name is not listed or does not open. The flag
    // given to open_id tells whether the wish was met: `!name` is true when no name was asked for,
    // so the default then counts as chosen, and false when it merely stands in.
    std::expected<std::unique_ptr<MicCapture>, std::string> open(const std::optional<std::string>& name,
                                                                 MicFailureHandler on_failure) override {
        auto handler = [on_failure](cap::CaptureError e) {
            if (on_failure) on_failure(std::string(cap::kind_name(e.kind)));
        };
        auto mics = microphones();
        if (!mics) return std::unexpected(mics.error());
        if (name)
            if (const auto* d = mics->named(*name)) {
                auto c = open_id(d->id, true, handler);
                if (c) return c;
                platform::log::warn(kTarget, "Meeting: the chosen microphone did not open ({}); the default",
                                    c.error());
            }
        if (const auto* d = mics->default_input()) return open_id(d->id, !name, handler);
        // Reached when no usable input is marked as default, even if others are listed.
        return std::unexpected(std::string(mics->default_is_monitor
                                               ? "no microphone: the default input is the monitor of an output"
                                               : "no microphone"));
    }
    bool listed(const std::string& name) override {
        auto mics = microphones();
        return mics && mics->named(name);
    }

private:
    std::expected<Microphones, std::string> microphones() {
        Microphones out;
        try {
            auto list = backend_->list_devices();
            if (!list) return std::unexpected("the inputs could not be listed: " + list.error().message);
            for (auto& d : *list) {
                if (d.is_monitor) {
                    // Noted before the monitor is skipped, since afterwards no entry is left to
                    // tell why there is no default.
                    out.default_is_monitor = out.default_is_monitor || d.is_default;
                    continue;
                }
                out.devices.push_back(std::move(d));
            }
        } catch (...) {
            // A backend that throws becomes an ordinary error, which reopen() answers with another
            // try.
            return std::unexpected(std::string("the inputs changed while they were listed"));
        }
        return out;
    }
    std::expected<std::unique_ptr<MicCapture>, std::string> open_id(const std::string& id, bool chosen,
                                                                    cap::FailureHandler handler) {
        cap::CaptureRequest req;
        // At 16000 samples a second, 480 frames are 30 ms. pad_gap() and stop() turn sample counts
        // into seconds by the same rate, so they must change with it.
        req.frames_per_chunk = 480;
        req.device_id = id;
        req.sample_rate = 16000;
        req.channels = cap::ChannelSelection::average();
        auto e = cap::CaptureEngine<EngineSink>::open(backend_, req, std::move(handler), cap::EngineDeadlines{});
        if (!e) return std::unexpected(e.error().display());
        return std::make_unique<EngineCapture>(std::move(*e), chosen);
    }
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend_;
};

}  // namespace

std::shared_ptr<MicOpener> capture_engine_microphones(std::shared_ptr<orvik_recorder::backend::CaptureBackend> b) {
    return std::make_shared<EngineMicrophones>(std::move(b));
}

// Tries 0 to 5 wait 250 ms, 500 ms, 1, 2, 4 and 5 s; try 9 is held at index 5 and waits 5 s too.
// The 5 is the last index of kDelays and must follow its length.
std::chrono::milliseconds reopen_delay(std::uint32_t attempt) { return kDelays[std::min<std::uint32_t>(attempt, 5)]; }

// State of the microphone track, kept alive by the supervisor thread's own pointer. start() fills
// it before the thread runs; afterwards `capture` and `sink` are changed by that thread alone and
// need no lock, while stop() speaks to it through `events`.
struct MeetingRecorder::Mic {
    std::shared_ptr<MicOpener> opener;
    std::optional<std::string> name;
    std::shared_ptr<platform::Clock> clock;
    std::shared_ptr<RecorderStats> stats;
    std::shared_ptr<WriterHolder> holder;
    std::shared_ptr<std::atomic<std::uint64_t>> sink_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<MicSink> sink;
    std::shared_ptr<MicEvents> events = std::make_shared<MicEvents>();
    // Numbers the openings; it begins at 0, which is what start() gives the first handler.
    std::atomic<std::uint64_t> notice_generation{0};
    std::unique_ptr<MicCapture> capture;
    std::optional<platform::Clock::steady_time> last_silence_reopen;
    bool chosen_was_listed = false;  // at the last look while a stand-in records

    MicFailureHandler handler(std::uint64_t generation) {
        // Holds the mailbox and not `this`, so a notice that comes late still has a valid place to
        // go.
        return [events = events, generation](std::string kind) {
            events->push(MicFailure{generation, std::move(kind)});
        };
    }

    void release() {
        if (!capture) return;
        auto back = capture->stop();
        if (!back) {
            platform::log::warn(kTarget, "Meeting: the microphone's sink was not given back ({}); the file is kept",
                                back.error());
            // The engine may still hold the lost sink. The new one shares its file through
            // `holder` but carries the raised number, while the old one keeps a lower one, which
            // tells them apart.
            const std::uint64_t g = ++*sink_generation;
            sink = std::make_shared<MicSink>(MicSink{holder, sink_generation, g, stats, sink->muted});
        }
        if (auto c = capture->close(); !c)
            platform::log::warn(kTarget, "Meeting: the microphone did not close cleanly ({})", c.error());
        capture.reset();
    }

    void pad_gap() {
        // The system track is the measure: with 88000 system and 48000 microphone samples the gap
        // is 40000, or 2.5 s, sent as 16000, 16000 and 8000 zeros. Nothing is added when the
        // microphone is level or ahead. Called while no capture runs, as it feeds the same sink.
        const std::uint64_t sys = stats->system_samples.load(), mic = stats->mic_samples.load();
        if (sys <= mic) return;
        const std::uint64_t gap = sys - mic;
        platform::log::info(kTarget, "Meeting: {:.1f} s of silence in the microphone track", double(gap) / 16000.0);
        std::vector<float> zeros(16000, 0.0f);
        for (std::uint64_t done = 0; done < gap;) {
            const std::size_t n = std::size_t(std::min<std::uint64_t>(16000, gap - done));
            on_microphone_samples(*sink, std::span<const float>(zeros.data(), n), true);
            done += n;
        }
    }

    // False when the recording stopped while the microphone was away.
    bool reopen() {
        release();
        for (std::uint32_t attempt = 0;; ++attempt) {
            // A new number for each try, so a failure still queued from an earlier opening no
            // longer matches and supervise() ignores it.
            const std::uint64_t g = ++notice_generation;
            auto opened = opener->open(name, handler(g));
            if (opened) {
                // Done before start(), so that the silence lies ahead of the new samples in the
                // track.
                pad_gap();
                if (auto s = (*opened)->start(sink); s) {
                    ++stats->mic_reopens;
                    platform::log::info(kTarget, "Meeting: the microphone is open again (try {})", attempt + 1);
                    capture = std::move(*opened);
                    chosen_was_listed = false;
                    return true;
                } else if (attempt == 0) {
                    platform::log::warn(kTarget, "Meeting: the microphone did not start again ({})", s.error());
                }
                (void)(*opened)->close();
            } else if (attempt == 0) {
                platform::log::warn(kTarget, "Meeting: the microphone did not open again ({}); trying on",
                                    opened.error());
            }
            stats->mic_silent = true;
            const auto deadline = clock->now() + reopen_delay(attempt);
            for (;;) {
                const auto now = clock->now();
                if (now >= deadline) break;
                // Waiting on the mailbox lets a stop cut short a pause of up to 5 s. Failure
                // events met here are used up without effect, and the wait goes on to the same
                // deadline.
                auto ev = events->wait(*clock, deadline - now);
                if (!ev) break;
                if (std::holds_alternative<MicStop>(*ev)) {
                    platform::log::info(kTarget, "Meeting: stopped while the microphone was away");
                    // No capture will add to the track any more, so it is filled up to the
                    // system's length and finished here; supervise() returns at once on false.
                    pad_gap();
                    finish_track(*holder);
                    return false;
                }
            }
        }
    }

    void supervise() {
        for (;;) {
            auto ev = events->wait(*clock, std::chrono::seconds(1));
            if (!ev) {
                if (capture && !capture->on_chosen() && name) {
                    // Tried again each time it comes back, not while it is
                    // listed but does not open.
                    const bool listed = opener->listed(*name);
                    const bool back = listed && !chosen_was_listed;
                    chosen_was_listed = listed;
                    if (back) {
                        platform::log::info(kTarget, "Meeting: the chosen microphone is back; opening it");
                        if (!reopen()) return;
                        continue;
                    }
                }
                if (stats->mic_zero_run.load() < kZeroReopen) continue;
                const auto now = clock->now();
                // Limits reopening for silence to once a minute: after one at 20 s, zeros that go
                // on are passed over at 40 s and acted on at 80 s.
                if (last_silence_reopen && now - *last_silence_reopen < std::chrono::seconds(60)) continue;
                platform::log::warn(kTarget, "Meeting: the microphone sent only zeros for 20 s; opening it again");
                last_silence_reopen = now;
                // The new capture gets a fresh count; the old run already stands at the limit.
                stats->mic_zero_run = 0;
                if (!reopen()) return;
                continue;
            }
            if (auto* f = std::get_if<MicFailure>(&*ev)) {
                if (f->generation != notice_generation.load()) continue;
                platform::log::warn(kTarget, "Meeting: the microphone failed ({}); opening it again", f->kind);
                if (!reopen()) return;
                continue;
            }
            // What remains is the stop event. The capture is released first, so that no sample
            // arrives for a track already finished.
            release();
            finish_track(*holder);
            return;
        }
    }
};

std::expected<MeetingRecorder::Started, RecorderError> MeetingRecorder::start(const fs::path& meeting_dir,
                                                                              std::optional<std::string> microphone,
                                                                              RecorderOptions options) {
    // The mute is shared state outside the recorder, so one left on by an earlier meeting is taken
    // off here.
    demp::MUTED = false;
    std::shared_ptr<MeetingRecorder> rec(new MeetingRecorder());
    // Made first because the early returns below destroy `rec`, and its destructor runs stop(),
    // which reads the stats.
    rec->stats_ = std::make_shared<RecorderStats>();
    // Both tracks begin at this instant: each opens with the silence up to
    // its first sample, as the capture's timing gives it.
    rec->stats_->origin_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    auto clock = options.clock ? options.clock : platform::default_clock();
    auto writer = create_wav(meeting_dir / lagring::kMicTrack);
    // The flag in RecorderError is true when saving or starting the thread fails, and false when
    // the microphone is at fault.
    if (!writer) return std::unexpected(RecorderError{true, "the meeting could not be saved: " + writer.error().message});
    auto mic = std::make_shared<Mic>();
    mic->opener = options.microphones;
    mic->name = std::move(microphone);
    mic->clock = clock;
    mic->stats = rec->stats_;
    mic->holder = std::make_shared<WriterHolder>();
    mic->holder->writer.emplace(std::move(*writer));
    auto muted = options.muted ? options.muted : std::function<bool()>([] { return demp::mic_muted_now(); });
    mic->sink = std::make_shared<MicSink>(MicSink{mic->holder, mic->sink_generation, 0, rec->stats_, muted});
    if (!mic->opener) return std::unexpected(RecorderError{false, "The microphone did not open (no capture)"});
    auto capture = mic->opener->open(mic->name, mic->handler(0));
    if (!capture) return std::unexpected(RecorderError{false, "The microphone did not open (" + capture.error() + ")"});
    if (auto s = (*capture)->start(mic->sink); !s) {
        (void)(*capture)->close();
        return std::unexpected(RecorderError{false, "The microphone did not start (" + s.error() + ")"});
    }
    mic->capture = std::move(*capture);
    try {
        rec->supervisor_ = platform::spawn_named("sorvi-mote-mikrofon", [mic] { mic->supervise(); });
    } catch (const std::system_error& e) {
        // `mic_` is not set yet, so the destructor's stop() would not reach this capture; it is
        // released by hand.
        mic->release();
        return std::unexpected(RecorderError{true, e.what()});
    }
    rec->mic_ = mic;
    SystemAudioApi api = options.system_audio.start ? options.system_audio : real_system_audio();
    auto system = SystemPart::start(api, meeting_dir, rec->stats_, clock);
    if (!system) {
        // The microphone is already recording, so its thread and track are ended in order before
        // the error goes back.
        rec->stop();
        return std::unexpected(RecorderError{true, "the meeting could not be saved: " + system.error().message});
    }
    rec->system_ = std::move(*system);
    // A null part without an error means that the meeting is recorded from the microphone alone.
    const bool with_system = rec->system_ != nullptr;
    platform::log::info(kTarget, "Meeting: recording started (system audio: {})", with_system ? "true" : "false");
    return Started{rec, with_system};
}

double MeetingRecorder::stop() {
    // A second call, such as the destructor's after an explicit stop, finds both parts gone, logs
    // nothing and returns the length from the stats again.
    std::lock_guard lk(stop_mu_);
    const bool had_mic = mic_ != nullptr;
    if (mic_) {
        mic_->events->push(MicStop{});
        // Joined before the stats are read, so the microphone's counts are final.
        if (supervisor_.joinable()) supervisor_.join();
    }
    if (system_) system_->stop();
    const RecorderStats& s = *stats_;
    if (had_mic)
        platform::log::info(kTarget,
                            "Meeting: stopped; microphone {:.0f} s ({:.0f} s with sound, reopened {}), system {:.0f} s "
                            "({:.0f} s with sound, restarted {})",
                            double(s.mic_samples) / 16000.0, double(s.mic_sound_samples) / 16000.0,
                            s.mic_reopens.load(), double(s.system_samples) / 16000.0,
                            double(s.system_sound_samples) / 16000.0, s.system_restarts.load());
    mic_.reset();
    system_.reset();
    // The longer track decides: 160000 microphone and 168000 system samples give 10.5 s.
    return double(std::max(s.mic_samples.load(), s.system_samples.load())) / 16000.0;
}

MeetingRecorder::~MeetingRecorder() { stop(); }

}  // namespace sorvi::mote::opptak
