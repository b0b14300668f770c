// The capture engine on the scripted host: opening, the recording cycle,
// the delivery path against its offline reference, and every way a capture
// fails (the watchdog's checks run in scaled real time).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "capture_support.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"
#include "platform/base/private_file.h"
#include "recorder/backend/backend.h"

namespace {

using namespace test;
using namespace std::chrono_literals;
using cap::CaptureEngine;
using cap::CaptureError;
using cap::RecorderErrorKind;
using platform::audio::ScriptedDevice;
using platform::audio::ScriptedEvent;
using platform::audio::ScriptedHost;
using Engine = CaptureEngine<CollectSink>;

// Records the failures handed to the owner (the handler may run after the
// test's engine is gone, so it holds the record).
struct Failures {
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<CaptureError> got;
    };
    std::shared_ptr<State> s = std::make_shared<State>();
    // The lambda owns a reference to the State current at this moment. After a reset() it goes on
    // writing to the old one.
    cap::FailureHandler handler() {
        return [s = s](CaptureError e) {
            std::lock_guard lk(s->mu);
            s->got.push_back(std::move(e));
            s->cv.notify_all();
        };
    }
    // The predicate looks at the record itself, so a failure that arrived before the call is seen
    // at once. False means that none came in time.
    bool wait(std::chrono::milliseconds t = 3000ms) {
        std::unique_lock lk(s->mu);
        return s->cv.wait_for(lk, t, [&] { return !s->got.empty(); });
    }
    std::size_t count() {
        std::lock_guard lk(s->mu);
        return s->got.size();
    }
    // Throws when nothing has been recorded, so call it only after wait() has returned true. The
    // copy is made under the lock.
    CaptureError first() {
        std::lock_guard lk(s->mu);
        return s->got.at(0);
    }
    // Gives later handlers a new State instead of emptying the old one, so a late failure of an
    // earlier engine cannot be counted for the next. It has to come before open(), which takes the
    // handler.
    void reset() { s = std::make_shared<State>(); }
};

// A test calls host_with() first, then open(), then starts the engine with a sink. The host plays
// the device's part, while failures_ and logs_ gather what the engine's own threads report.
class CaptureEngineTest : public ::testing::Test {
protected:
    // Replaces both the host and the backend, so block counts and stalls start afresh. Anything
    // that must hold before the first block, such as a stall, is set between this call and open().
    std::shared_ptr<ScriptedHost> host_with(std::vector<ScriptedDevice> devices) {
        platform::audio::Script s;
        s.devices = std::move(devices);
        host_ = std::make_shared<ScriptedHost>(std::move(s));
        backend_ = orvik_recorder::backend::make_host_backend(host_);
        return host_;
    }
    // Uses the backend of the latest host_with() and takes the handler of the current failure
    // record. Tests change single deadlines by passing a modified copy of the fast ones.
    std::expected<std::unique_ptr<Engine>, CaptureError> open(cap::CaptureRequest r,
                                                             cap::EngineDeadlines d = fast_deadlines()) {
        return Engine::open(backend_, std::move(r), failures_.handler(), d);
    }
    // No device is named, so the engine picks the default one. At 16 kHz the 512 frames of a chunk
    // last 32 ms.
    static cap::CaptureRequest to16k(std::optional<std::size_t> fpc = 512) {
        cap::CaptureRequest r;
        r.sample_rate = 16000;
        r.frames_per_chunk = fpc;
        r.channels = cap::ChannelSelection::average();
        return r;
    }
    // The engine takes the sink, but the caller keeps the Shared behind it and can look at the
    // audio during and after the recording. The default argument makes a new Shared at every call,
    // for tests that do not look at it.
    static std::unique_ptr<CollectSink> sink(std::shared_ptr<CollectSink::Shared> s = std::make_shared<CollectSink::Shared>()) {
        return std::make_unique<CollectSink>(std::move(s));
    }

    // An engine on a fresh scripted "mic" whose recording has had `chunks` chunks.
    struct Running {
        std::unique_ptr<Engine> engine;
        std::shared_ptr<CollectSink::Shared> sink;
    };
    // Waits until the chunks have really arrived, so the caller can break the device knowing that
    // audio came before. A helper that returns a value cannot use ASSERT, so a failed open gives
    // an empty Running and callers check the engine first.
    Running recording(std::size_t chunks, cap::EngineDeadlines d = fast_deadlines()) {
        host_with({scripted_mic("mic")});
        auto e = open(to16k(), d);
        EXPECT_TRUE(e);
        if (!e) return {};
        auto s = std::make_shared<CollectSink::Shared>();
        EXPECT_TRUE((*e)->start(sink(s)));
        EXPECT_TRUE(s->wait_chunks(chunks));
        return {std::move(*e), s};
    }

    // Waits (in real time, a few seconds at most) for a log line.
    bool wait_log(std::string_view fragment) {
        // The lines come from other threads, so the log is polled. A line logged before the call
        // counts too; clear the log first where that would mislead.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!logs_.has(fragment)) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Declared first and so destroyed last: the capture is still in place while the backend and
    // the host are torn down.
    platform::testing::LogCapture logs_;
    std::shared_ptr<ScriptedHost> host_;
    std::shared_ptr<orvik_recorder::backend::CaptureBackend> backend_;
    Failures failures_;
};

TEST_F(CaptureEngineTest, RefusesRequestsOutsideItsLimits) {
    host_with({scripted_mic("mic")});
    struct Case {
        std::optional<std::uint32_t> rate;
        std::optional<std::size_t> fpc;
        const char* detail;  // null: accepted
    };
    // Both ends of each range are tried. The longest chunk is ten seconds, so at 48000 Hz 480000
    // frames pass and 480001 do not. With 999 Hz and 0 frames both values are wrong, and the rate
    // is the one reported.
    const Case cases[] = {
        {999, std::nullopt, "sample_rate 999 Hz is outside 1000..=768000 Hz"},
        {768001, std::nullopt, "sample_rate 768001 Hz is outside 1000..=768000 Hz"},
        {999, 0, "sample_rate 999 Hz is outside 1000..=768000 Hz"},
        {16000, 0, "frames_per_chunk must be at least 1"},
        {48000, 480001, "frames_per_chunk 480001 is more than 10 s at 48000 Hz"},
        {1000, std::nullopt, nullptr},
        {768000, std::nullopt, nullptr},
        {48000, 480000, nullptr},
    };
    for (const Case& c : cases) {
        cap::CaptureRequest r;
        r.sample_rate = c.rate;
        r.frames_per_chunk = c.fpc;
        auto e = open(r);
        if (!c.detail) {
            EXPECT_TRUE(e) << *c.rate;
            continue;
        }
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind, RecorderErrorKind::UnsupportedFormat);
        EXPECT_EQ(e.error().detail.value_or(""), c.detail);
    }
    // The accepted engines went out of scope in the loop, and their streams must go with them. The
    // release may take a moment, hence the wait.
    EXPECT_TRUE(host_->wait_streams_alive(0, 2000ms));
}

TEST_F(CaptureEngineTest, AppliesTheRequestToTheDevice) {
    host_with({scripted_mic("m48"), scripted_mic("m44", 44100)});
    struct Case {
        const char* device;
        std::optional<std::uint32_t> rate;
        cap::ChannelSelection sel;
        std::uint32_t delivered;
        std::uint16_t channels;
        std::size_t fpc;
    };
    // No chunk size is requested, so the engine takes 10 ms at the delivered rate: 480 frames at
    // 48000 Hz, 441 at 44100 Hz and 160 at 16000 Hz. Without a requested rate the device's own one
    // is delivered.
    const Case cases[] = {
        {"scripted:m48", 16000, cap::ChannelSelection::average(), 16000, 1, 160},
        {"scripted:m48", 48000, cap::ChannelSelection::all(), 48000, 2, 480},
        {"scripted:m44", std::nullopt, cap::ChannelSelection::single(1), 44100, 1, 441},
        {"scripted:m44", 16000, cap::ChannelSelection::average(), 16000, 1, 160},
    };
    for (const Case& c : cases) {
        cap::CaptureRequest r;
        r.device_id = c.device;
        r.sample_rate = c.rate;
        r.channels = c.sel;
        auto e = open(r);
        ASSERT_TRUE(e) << e.error().display();
        const auto& d = (*e)->description();
        EXPECT_EQ(d.delivered_rate, c.delivered);
        EXPECT_EQ(d.delivered_channels, c.channels);
        EXPECT_EQ(d.frames_per_chunk, c.fpc);
        // The description keeps the device's two channels even where only one is delivered.
        EXPECT_EQ(d.native_channels, 2);
    }
    // With no device named the request goes to the first one, m48. Its channels are 0 and 1, so 2
    // is the first number out of range.
    cap::CaptureRequest r;
    r.channels = cap::ChannelSelection::single(2);
    auto bad = open(r);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, RecorderErrorKind::InvalidChannel);
    EXPECT_EQ(bad.error().detail.value_or(""), "channel 2 requested; the device has 2 (numbered from 0)");
    EXPECT_EQ(bad.error().device->name, "Mic m48");

    r.device_id = "scripted:M48";  // identities are exact
    auto missing = open(r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RecorderErrorKind::DeviceUnavailable);
    EXPECT_EQ(missing.error().display(), "no input device is available: No input device with ID scripted:M48");
    EXPECT_TRUE(logs_.has("resolve_device="));
}

TEST_F(CaptureEngineTest, RefusesADeviceWithoutChannelsAndADeniedMicrophone) {
    auto silent = scripted_mic("none");
    silent.channels = 0;
    // The device without channels comes second, so the default device stays a working one for the
    // permission check below.
    host_with({scripted_mic("mic"), silent});
    cap::CaptureRequest r;
    r.device_id = "scripted:none";
    auto e = open(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, RecorderErrorKind::Backend);
    EXPECT_EQ(e.error().detail.value_or(""), "the device reports 0 channels at 48000 Hz");

    host_->set_permission(platform::audio::Permission::Denied);
    // An empty request is enough: the refusal must still name the default device and carry the
    // advice for the user.
    auto denied = open({});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().kind, RecorderErrorKind::PermissionDenied);
    EXPECT_EQ(denied.error().display(), "Mic mic (Scripted) access was denied: " + std::string(cap::kPermissionAdvice));
    EXPECT_EQ(host_->streams_alive(), 0);
}

// The whole delivery path: a 48 kHz stereo device heard from the start of
// the recording comes out as the offline resampling of the mean of its
// channels, in whole chunks with a zero-padded last one.
TEST_F(CaptureEngineTest, DeliversTheResampledMeanOfTheChannels) {
    auto mic = scripted_mic("mic");
    std::vector<float> wav;
    // These are 36000 stereo frames, left then right. The channels differ in pitch and level, so
    // taking one of them, or their sum, would not match the mean.
    for (int i = 0; i < 48000 * 3 / 4; ++i) {  // 0.75 s
        const double t = i / 48000.0;
        // Rounded to multiples of 1/32768, which a float holds exactly, so the input itself adds
        // no rounding error to the comparison.
        wav.push_back(static_cast<float>(std::round(0.5 * std::sin(2 * M_PI * 440 * t) * 32768) / 32768));
        wav.push_back(static_cast<float>(std::round(0.25 * std::sin(2 * M_PI * 1250 * t) * 32768) / 32768));
    }
    mic.samples = wav;
    mic.pace = 8;  // eight times real time
    host_with({mic});
    // Held back before the open, so that no block of the feed is played before the recording
    // starts.
    host_->stall("mic", true);
    auto e = open(to16k(512));
    ASSERT_TRUE(e) << e.error().display();
    auto shared = std::make_shared<CollectSink::Shared>();
    ASSERT_TRUE((*e)->start(sink(shared)));
    host_->stall("mic", false);  // the device starts after the recording did
    // The feed fills 75 blocks of 480 frames. Ten more let its end pass through the resampler
    // before the stop.
    ASSERT_TRUE(host_->wait_for_blocks("mic", wav.size() / 2 / 480 + 10, 5000ms));
    auto report = (*e)->stop();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(report->outcome, cap::Outcome::Completed);
    EXPECT_EQ(report->dropped_frames, 0u);

    // The sink's data belongs to its mutex, also after the stop.
    std::lock_guard lk(shared->mu);
    // 0.75 s at 16 kHz are 12000 samples; fewer would mean that part of the feed was lost.
    ASSERT_GE(shared->samples.size(), 12000u);
    // The reference is made exactly as long as what was delivered, so the two can be compared
    // index by index.
    const auto ref = offline_reference(wav, 2, 48000, 16000, shared->samples.size());
    double worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(double(ref[i]) - shared->samples[i]));
    // No tolerance: delivery in blocks must give the same floats as resampling everything in one
    // go.
    EXPECT_EQ(worst, 0.0);
    // Only the last chunk may be partly filled. Writing the bound as i + 1 avoids an unsigned
    // underflow when there are no chunks.
    for (std::size_t i = 0; i + 1 < shared->reals.size(); ++i) ASSERT_EQ(shared->reals[i], 512u);
    const std::size_t last = shared->reals.back();
    EXPECT_LE(last, 512u);
    EXPECT_EQ(shared->chunk_size, 512u);
    // What lies behind the real samples of the last chunk must be zero and not a remainder of the
    // chunk before.
    for (std::size_t i = last; i < 512; ++i) ASSERT_EQ(shared->last_chunk[i], 0.0f);
    EXPECT_EQ(logs_.count("recording stopped after"), 1);
    EXPECT_TRUE(logs_.has(fmt::format(", {} frames", shared->samples.size())));
}

TEST_F(CaptureEngineTest, KeepsToTheRecordingCycle) {
    host_with({scripted_mic("mic")});
    auto e = open(to16k());
    ASSERT_TRUE(e);
    Engine& eng = **e;
    // Stopping before any start is an error that leaves the engine usable, as the start below
    // shows.
    EXPECT_EQ(eng.stop().error().kind, RecorderErrorKind::NotRecording);
    auto first = std::make_shared<CollectSink::Shared>();
    ASSERT_TRUE(eng.start(sink(first)));
    auto second = std::make_shared<CollectSink::Shared>();
    auto again = eng.start(sink(second));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().error.kind, RecorderErrorKind::AlreadyRecording);
    EXPECT_EQ(again.error().sink->shared(), second) << "the refused sink comes back";
    ASSERT_TRUE(first->wait_chunks(2));
    auto report = eng.stop();
    ASSERT_TRUE(report);
    // The report hands the first sink back, which also shows that the refused start did not put
    // the second in its place.
    EXPECT_EQ(report->sink->shared(), first);
    EXPECT_EQ(eng.stop().error().kind, RecorderErrorKind::NotRecording);
    EXPECT_TRUE(eng.close());
    // A second close succeeds without doing the work again; the single log line below confirms it.
    EXPECT_TRUE(eng.close());
    EXPECT_TRUE(host_->wait_streams_alive(0, 1000ms));
    EXPECT_EQ(logs_.count("recorder closed"), 1);
}

TEST_F(CaptureEngineTest, TheSinkCannotStopButMayClose) {
    host_with({scripted_mic("mic")});
    auto d = fast_deadlines();
    d.delivery_exit_deadline = 10s;  // a loaded machine's bound for the thread's last steps
    auto e = open(to16k(), d);
    ASSERT_TRUE(e);
    Engine* eng = e->get();
    auto s = std::make_shared<CollectSink::Shared>();
    // -1 stands for not yet called. Only the first chunk tries to stop, and the answer is kept as
    // a number so that the test's thread can read it atomically.
    std::atomic<int> from_sink{-1};
    // Set before the start, because the delivery thread calls it from the first chunk on.
    s->inside = [&] {
        if (from_sink.load() == -1) from_sink = static_cast<int>(eng->stop().error().kind);
    };
    ASSERT_TRUE(eng->start(sink(s)));
    ASSERT_TRUE(s->wait_chunks(3)) << "the recording goes on";
    EXPECT_EQ(from_sink.load(), static_cast<int>(RecorderErrorKind::StopFromSink));
    ASSERT_TRUE(eng->stop());

    // The sink goes on a while after closing; the engine's end waits for
    // the thread it let go, so none of the recorder's threads outlives it.
    auto closing = std::make_shared<CollectSink::Shared>();
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // The flag is captured by value through its shared pointer, so it lives as long as the
    // callback does. The exchange lets only the first chunk close the engine.
    closing->inside = [closed, eng] {
        if (!closed->exchange(true)) {
            EXPECT_TRUE(eng->close());
            // Keeps the delivery thread inside the sink after close() has returned, so the engine
            // is destroyed while that thread may still be running.
            std::this_thread::sleep_for(300ms);
        }
    };
    ASSERT_TRUE(eng->start(sink(closing)));
    ASSERT_TRUE(closing->wait_chunks(1));
    // The stream must go even though the sink has not returned yet.
    EXPECT_TRUE(host_->wait_streams_alive(0, 2000ms));
    EXPECT_TRUE(wait_log("closed from inside the sink; the delivery thread exits after it returns"));
    e->reset();
    // Only the test's own reference may be left. The callback does not capture the Shared, so no
    // cycle can keep the count up.
    EXPECT_EQ(closing.use_count(), 1) << "the delivery thread still holds the sink";
}

TEST_F(CaptureEngineTest, ASinkThatThrowsEndsItsRecording) {
    host_with({scripted_mic("mic")});
    auto e = open(to16k());
    ASSERT_TRUE(e);
    auto s = std::make_shared<CollectSink::Shared>();
    // The second chunk throws, so one has been taken normally before.
    s->throw_on = 2;
    ASSERT_TRUE((*e)->start(sink(s)));
    // Forty blocks are 0.4 s, or about twelve chunks of 512 frames at 16 kHz, so delivery that
    // went on after the exception would show in the count.
    ASSERT_TRUE(host_->wait_for_blocks("mic", 40, 3000ms));
    EXPECT_EQ(s->chunks(), 2u) << "no chunk after the one that threw";
    // The exception belongs to the sink: stop() still succeeds and returns the sink with the
    // message, and the failure handler is not called.
    auto report = (*e)->stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, cap::Outcome::SinkPanicked);
    EXPECT_EQ(report->panic, "sink broke on purpose");
    EXPECT_EQ(report->sink->shared(), s);
    EXPECT_TRUE(logs_.has("the sink panicked; ending the recording: sink broke on purpose"));
    EXPECT_EQ(failures_.count(), 0u);
    EXPECT_TRUE((*e)->start(sink())) << "the engine is unaffected";
}

TEST_F(CaptureEngineTest, ARingOverrunDropsFramesAndTheRecordingGoesOn) {
    auto mic = scripted_mic("mic");
    mic.timeline = {{20, ScriptedEvent::Kind::Burst, 250}, {100, ScriptedEvent::Kind::Burst, 250}};  // 2.5 s at once, twice
    mic.pace = 8;
    host_with({mic});
    auto s = std::make_shared<CollectSink::Shared>();
    auto e = open(to16k());
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->start(sink(s)));
    ASSERT_TRUE(host_->wait_for_blocks("mic", 120, 5000ms));
    auto report = (*e)->stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, cap::Outcome::Completed);
    EXPECT_GT(report->dropped_frames, 0u);
    // Both bursts are summed up in a single line instead of one for each overrun.
    EXPECT_EQ(logs_.count("microphone capture ring dropped"), 1);
    EXPECT_TRUE(logs_.has("recording stopped after"));
    // Each burst overruns the ring at least once; a delivery held up by a
    // loaded machine may overrun it again within a burst.
    EXPECT_TRUE(logs_.has(fmt::format("{} dropped in ", report->dropped_frames)));
    // Two bursts mean at least two overruns. The words before the number keep a count such as 11
    // from matching the 1.
    EXPECT_FALSE(logs_.has(" dropped in 0 overruns") || logs_.has(" dropped in 1 overruns"));
}

TEST_F(CaptureEngineTest, SummarisesSilenceInTheRecording) {
    struct Case {
        std::vector<float> feed;  // stereo at 48 kHz
        const char* line;         // expected, or null for neither silence line
    };
    // A constant level will do, as any value but zero ends a silence. The factor 2 is for the two
    // channels: 0.2 s are 9600 frames and 19200 floats.
    auto tone = [](double secs) { return std::vector<float>(static_cast<std::size_t>(secs * 48000) * 2, 0.25f); };
    auto join = [](std::initializer_list<std::vector<float>> parts) {
        std::vector<float> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    auto zeros = [](double secs) { return std::vector<float>(static_cast<std::size_t>(secs * 48000) * 2, 0.0f); };
    // A silent part is mentioned at 1.5 s but not at 0.9 s, so short pauses make no noise in the
    // log. A recording that is silent throughout gets its own line, even at 0.5 s.
    const Case cases[] = {
        {join({tone(0.2), zeros(1.5), tone(0.2)}), "the recording contained 1.5 s of exact digital silence"},
        {join({tone(0.2), zeros(0.9), tone(0.2)}), nullptr},
        {zeros(0.5), "the whole recording (0.5 s) was exact digital silence"},
    };
    for (const Case& c : cases) {
        auto mic = scripted_mic("mic");
        mic.samples = c.feed;
        // The device falls quiet after its feed, so nothing is added to the lengths that the log
        // lines state.
        mic.after_end = ScriptedDevice::AfterEnd::Stop;
        mic.pace = 8;
        host_with({mic});
        // Stalled until the recording runs, so its first block is the first of the feed and no
        // silence is missed.
        host_->stall("mic", true);
        // The lines of the case before would otherwise satisfy the checks of this one.
        logs_.clear();
        auto d = fast_deadlines();
        d.pause_ack_bound = 2ms;  // the feed has ended: stop does not wait for it
        // The end of the feed looks like a stall to the watchdog; the long bound keeps it from
        // failing the recording first.
        d.stall_bound = 10s;
        auto e = open(to16k(), d);
        ASSERT_TRUE(e);
        ASSERT_TRUE((*e)->start(sink()));
        host_->stall("mic", false);
        ASSERT_TRUE(host_->wait_for_blocks("mic", c.feed.size() / 2 / 480, 5000ms));
        ASSERT_TRUE((*e)->stop());
        const bool silent_whole = logs_.has("the whole recording");
        const bool silent_part = logs_.has("of exact digital silence: a muted device or a stalled stream");
        if (!c.line) {
            EXPECT_FALSE(silent_whole || silent_part);
        } else {
            EXPECT_TRUE(logs_.has(c.line)) << c.line;
        }
    }
}

TEST_F(CaptureEngineTest, ARecordingWithoutAudioSaysSo) {
    host_with({scripted_mic("mic")});
    host_->stall("mic", true);
    auto d = fast_deadlines();
    // The stalled device cannot acknowledge the pause, so a long bound would only delay the stop.
    d.pause_ack_bound = 2ms;
    d.stall_bound = 10s;
    auto e = open(to16k(), d);
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->start(sink()));
    ASSERT_TRUE((*e)->stop());
    EXPECT_TRUE(logs_.has("no audio, 0 frames"));
    // With no frames at all there is nothing to call silent, so an empty recording must not be
    // reported as a muted one.
    EXPECT_FALSE(logs_.has("the whole recording"));
    EXPECT_TRUE(logs_.has("the recording begins with the next audio"));
}

// ----- failures -----

TEST_F(CaptureEngineTest, ADeviceThatNeverCallsBackFailsWithNoAudio) {
    auto mic = scripted_mic("mic");
    // The stream opens normally but its callback never runs, so open() succeeds and only the
    // watchdog can notice.
    mic.no_callbacks = true;
    host_with({mic});
    auto d = fast_deadlines();
    d.no_audio_bound = 400ms;
    auto e = open(to16k(), d);
    ASSERT_TRUE(e);
    ASSERT_TRUE(failures_.wait());
    const CaptureError f = failures_.first();
    EXPECT_EQ(f.kind, RecorderErrorKind::NoAudio) << f.display();
    // The time measured varies from run to run, so only the end of the text is compared, with the
    // 400 ms bound shown as 0.4 s.
    EXPECT_TRUE(f.detail->ends_with("s after the stream started (bound 0.4 s)")) << *f.detail;
    EXPECT_TRUE(host_->wait_streams_alive(0, 1000ms)) << "the stream is released";
    // A failed engine stays failed: a later start is refused with the original kind, and the
    // handler is not called a second time.
    auto start = (*e)->start(sink());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().error.kind, RecorderErrorKind::NoAudio);
    EXPECT_EQ(failures_.count(), 1u);
    EXPECT_EQ(logs_.count("recorder failed: "), 1);
}

TEST_F(CaptureEngineTest, ADeviceThatStopsDuringARecordingStalls) {
    auto d = fast_deadlines();
    d.stall_bound = 200ms;
    auto [engine, s] = recording(3, d);
    ASSERT_TRUE(engine);
    auto* e = &engine;
    // At least three chunks have been delivered by now, so this counts as a stall and not as a
    // device that never gave audio.
    host_->stall("mic", true);
    ASSERT_TRUE(failures_.wait());
    const CaptureError f = failures_.first();
    // A stall; on a loaded machine the watchdog itself may have missed its
    // ticks for the bound first, which it reports as a suspension.
    EXPECT_EQ(f.kind, RecorderErrorKind::Stalled);
    EXPECT_TRUE(f.detail->starts_with("no audio callback for ") || f.detail->starts_with("the process was suspended"))
        << *f.detail;
    EXPECT_TRUE(f.detail->ends_with("(bound 0.2 s)")) << *f.detail;
    // After a failure stop() still returns a report and not an error, so the owner gets the sink
    // and its audio back.
    auto report = (*e)->stop();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, cap::Outcome::Failed);
    EXPECT_EQ(report->failure->kind, RecorderErrorKind::Stalled);
    EXPECT_GE(s->chunks(), 3u) << "the audio before the stall is kept";
}

TEST_F(CaptureEngineTest, AQuietSpellWhileIdleIsNoFailure) {
    host_with({scripted_mic("mic")});
    auto d = fast_deadlines();
    d.stall_bound = 200ms;
    auto e = open(to16k(), d);
    ASSERT_TRUE(e);
    // Callbacks must have begun before the device goes quiet, or the check for a first callback
    // would apply instead.
    ASSERT_TRUE(host_->wait_for_blocks("mic", 3, 2000ms));
    host_->stall("mic", true);
    ASSERT_TRUE(wait_log("while idle (system sleep?); not a failure"));
    // One line for the whole quiet spell, however many times the watchdog looks during it.
    EXPECT_EQ(logs_.count("no audio callbacks for"), 1);
    host_->stall("mic", false);
    EXPECT_TRUE(wait_log("audio callbacks resumed after"));
    EXPECT_EQ(failures_.count(), 0u);
    // The device is back and the spell was no failure, so the same engine can still record.
    EXPECT_TRUE((*e)->start(sink()));
}

TEST_F(CaptureEngineTest, ASinkThatBlocksMakesStopFailWithSinkStalled) {
    host_with({scripted_mic("mic")});
    auto d = fast_deadlines();
    d.pause_ack_bound = 100ms;
    d.stop_deadline = 200ms;
    auto e = open(to16k(), d);
    ASSERT_TRUE(e);
    auto s = std::make_shared<CollectSink::Shared>();
    s->block = true;
    ASSERT_TRUE((*e)->start(sink(s)));
    {
        std::unique_lock lk(s->mu);
        // Waits until the delivery thread is really held inside the sink; a stop before that could
        // still succeed.
        ASSERT_TRUE(s->cv.wait_for(lk, 2s, [&] { return s->blocked_now; }));
    }
    // The delivery thread still has the sink, so there is no report to return it in and stop()
    // gives an error at its deadline.
    auto r = (*e)->stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RecorderErrorKind::SinkStalled);
    EXPECT_EQ(r.error().detail.value_or(""), "stop did not complete within 0.2 s");
    ASSERT_TRUE(failures_.wait());
    EXPECT_EQ(failures_.first().kind, RecorderErrorKind::SinkStalled);
    // Lets the delivery thread return, so that it can end before the test does.
    s->unblock();
    EXPECT_TRUE(host_->wait_streams_alive(0, 2000ms));
    // The caller of stop() and the handler both hear of the failure, but the handler only once,
    // also after the sink is released.
    EXPECT_EQ(failures_.count(), 1u);
}

TEST_F(CaptureEngineTest, AnAudioCallbackThatStopsBeforeTheStopIsReported) {
    auto d = fast_deadlines();
    d.pause_ack_bound = 80ms;
    auto [engine, s] = recording(2, d);
    ASSERT_TRUE(engine);
    auto* e = &engine;
    // A callback already under way could still acknowledge the pause, so the loop below waits
    // until none is left before the stop.
    host_->stall("mic", true);
    while (host_->callbacks_in_flight() > 0) std::this_thread::yield();
    auto r = (*e)->stop();
    ASSERT_TRUE(r);
    // The stop itself succeeds and returns the sink; the missing callback makes the recording a
    // failed one.
    EXPECT_EQ(r->outcome, cap::Outcome::Failed);
    EXPECT_EQ(r->failure->kind, RecorderErrorKind::Stalled);
    // The bound of 80 ms is printed with one decimal, hence 0.1 s.
    EXPECT_EQ(r->failure->detail.value_or(""), "the audio callback did not run for 0.1 s while stopping");
    ASSERT_TRUE(failures_.wait());
    EXPECT_EQ(failures_.count(), 1u);
}

TEST_F(CaptureEngineTest, AnOpenThatTakesTooLongIsAbandonedAndItsStreamReleased) {
    auto mic = scripted_mic("mic");
    mic.open_delay = 1500ms;  // well past the timeout, however busy the machine
    host_with({mic});
    auto d = fast_deadlines();
    d.open_timeout = 400ms;
    // Taken just before the open. The limit of 1400 ms lies under the device's delay of 1500 ms,
    // so an open that waited for the device to finish would exceed it.
    const auto t0 = std::chrono::steady_clock::now();
    auto e = open(to16k(), d);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, RecorderErrorKind::OpenTimedOut);
    EXPECT_EQ(e.error().detail.value_or(""), "no result within 0.4 s");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1400ms) << "the open waited for the platform";
    // The late stream arrives after open() has given up, with no engine to own it. The log line
    // tells when it has been released, and only then is the count of streams checked.
    EXPECT_TRUE(wait_log("released the late-opened stream"));
    EXPECT_TRUE(logs_.has("the platform finished opening a stream after open timed out; releasing it"));
    EXPECT_EQ(host_->streams_alive(), 0);
}

TEST_F(CaptureEngineTest, AnUnpluggedDeviceIsLostOnceAndKeepsTheAudioBefore) {
    auto [engine, s] = recording(3);
    ASSERT_TRUE(engine);
    auto* e = &engine;
    // Three chunks have been delivered before the device goes, which is the audio the report must
    // still hold.
    host_->unplug("mic");
    ASSERT_TRUE(failures_.wait());
    const CaptureError f = failures_.first();
    EXPECT_EQ(f.kind, RecorderErrorKind::DeviceLost);
    EXPECT_EQ(f.detail.value_or(""), "Device disconnected");
    EXPECT_TRUE(f.display().starts_with("Mic mic (Scripted) disconnected "));
    auto r = (*e)->stop();
    // The stop after the loss gives a report with the sink, marked as failed.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, cap::Outcome::Failed);
    // Three chunks of 512 are 1536 samples; more may have arrived before the device went.
    EXPECT_GE(r->sink->shared()->samples.size(), 3u * 512);
    EXPECT_EQ(failures_.count(), 1u);
    EXPECT_TRUE(logs_.has("recorder failed: Mic mic (Scripted) disconnected"));
}

TEST_F(CaptureEngineTest, StreamErrorsAreClassified) {
    struct Case {
        ScriptedEvent::Kind event;
        std::optional<RecorderErrorKind> kind;  // none: not a failure
    };
    const Case cases[] = {
        {ScriptedEvent::Kind::RateChange, RecorderErrorKind::StreamInvalidated},
        {ScriptedEvent::Kind::Xrun, std::nullopt},
    };
    for (const Case& c : cases) {
        auto mic = scripted_mic("mic");
        // The event is due at the fifth block, which the stall below holds back until the
        // recording runs.
        mic.timeline = {{5, c.event, 0}};
        host_with({mic});
        // Done before the open, so the new engine's handler writes to the new record.
        failures_.reset();
        logs_.clear();
        // An overrun counts only during the recording: the device holds its
        // blocks until the start, so the fifth never comes while idle.
        host_->stall("mic", true);
        auto e = open(to16k());
        ASSERT_TRUE(e);
        auto s = std::make_shared<CollectSink::Shared>();
        ASSERT_TRUE((*e)->start(sink(s)));
        host_->stall("mic", false);
        if (c.kind) {
            ASSERT_TRUE(failures_.wait());
            EXPECT_EQ(failures_.first().kind, *c.kind);
            EXPECT_EQ(failures_.first().detail.value_or(""), "Device sample rate changed");
        } else {
            // Twenty blocks are well past the fifth, so the event has happened before the stop.
            ASSERT_TRUE(host_->wait_for_blocks("mic", 20, 2000ms));
            auto r = (*e)->stop();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->outcome, cap::Outcome::Completed);
            // The overrun leaves the recording complete and only shows as a count in the log.
            EXPECT_TRUE(logs_.has("the platform reported 1 xruns during the recording"));
        }
    }
}

// The suspension check needs the process to stop for real: a child is
// stopped by SIGSTOP for three stall bounds, once while idle (logged and
// absorbed) and once during a recording (a stall).
TEST_F(CaptureEngineTest, ASuspensionIsAbsorbedWhileIdleAndAStallDuringARecording) {
    // The test runs twice: the parent starts its own program again with this variable set, and
    // that child takes this branch and returns before the part that starts children.
    if (getenv("VOKRA_SUSPEND_CHILD")) {
        host_with({scripted_mic("mic")});
        auto d = fast_deadlines();
        d.stall_bound = 100ms;
        // The other bounds are far longer than the 300 ms stop, so only the stall bound can be
        // exceeded.
        d.no_audio_bound = 10s;
        d.delivery_progress_bound = 10s;
        auto e = open(to16k(), d);
        ASSERT_TRUE(e);
        ASSERT_TRUE(host_->wait_for_blocks("mic", 5, 2000ms));
        raise(SIGSTOP);  // idle; the parent resumes it after three stall bounds
        ASSERT_TRUE(wait_log("while idle (system sleep?)"));
        // Counted from the present number, so five new blocks prove that audio flows again before
        // the recording starts.
        ASSERT_TRUE(host_->wait_for_blocks("mic", host_->blocks_delivered("mic") + 5, 2000ms));
        // Printed for the parent, which finds the results in the child's output.
        std::printf("idle failures=%zu\n", failures_.count());
        ASSERT_TRUE((*e)->start(sink()));
        // Some audio must reach the recording before the second stop, so that the gap falls inside
        // it.
        ASSERT_TRUE(host_->wait_for_blocks("mic", host_->blocks_delivered("mic") + 5, 2000ms));
        raise(SIGSTOP);  // recording
        ASSERT_TRUE(failures_.wait());
        const CaptureError f = failures_.first();
        std::printf("kind=%s detail=%s\n", std::string(cap::kind_name(f.kind)).c_str(), f.detail.value_or("").c_str());
        std::fflush(stdout);
        return;
    }
    platform::testing::TempDir dir("vokra-suspend");
    const auto out = dir.path() / "out";
    // The link names the running program itself, and the filter limits the child to this one test.
    auto child = platform::testing::spawn_child(
        "/proc/self/exe",
        {"capture-child", "--gtest_filter=CaptureEngineTest.ASuspensionIsAbsorbedWhileIdleAndAStallDuringARecording"},
        {{"VOKRA_SUSPEND_CHILD", "1"}}, out);
    ASSERT_GT(child.pid, 0) << child.error;
    int status = 0;
    for (int stop = 0; stop < 2; ++stop) {
        // WUNTRACED makes waitpid return when the child stops and not only when it ends. The two
        // passes match the two SIGSTOPs, idle first and recording second.
        ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
        // A child that failed an assertion ends early instead of stopping; its output is then
        // shown as the reason.
        ASSERT_TRUE(WIFSTOPPED(status)) << "the child ended before it stopped itself: "
                                        << platform::read_file(out).value_or("");
        std::this_thread::sleep_for(300ms);  // three stall bounds
        kill(child.pid, SIGCONT);
    }
    // No stop is expected any more, so this waits for the end.
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    const std::string text = platform::read_file(out).value_or("");
    // The child's own failed checks give a nonzero exit code, so they fail the parent too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("idle failures=0"), std::string::npos) << text;
    // The text is matched in two pieces because the measured length of the suspension stands
    // between them.
    EXPECT_NE(text.find("kind=Stalled detail=the process was suspended for "), std::string::npos) << text;
    EXPECT_NE(text.find("during a recording (system sleep?), so the audio has a gap (bound 0.1 s)"), std::string::npos)
        << text;
}

}  // namespace
