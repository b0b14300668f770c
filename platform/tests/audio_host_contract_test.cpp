// One contract, two hosts: what every caller of platform::audio::Host relies
// on holds on the PulseAudio host (against a daemon of the test's own) and
// on the scripted host.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/audio/pulse_host.h"
#include "platform/audio/scripted_host.h"
#include "platform/testing/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::audio;

// The two hosts behind one set of controls.
class Rig {
public:
    virtual ~Rig() = default;
    virtual Host& host() = 0;
    // A 48 kHz stereo 16-bit input that delivers `samples`, then silence,
    // once it is started.
    virtual void add_input(const std::string& uid, const std::string& name, const std::vector<std::int16_t>& samples) = 0;
    // start, stall and unplug expect a uid that add_input() was given before.
    virtual void start(const std::string& uid) = 0;
    virtual void stall(const std::string& uid) = 0;
    virtual void unplug(const std::string& uid) = 0;
    // The default output's UID.
    virtual std::string output_uid() = 0;
};

class PulseRig final : public Rig {
public:
    // Makes the host even when the daemon failed to start, so SetUp() checks ok() before it hands
    // the rig to a test.
    PulseRig() { host_ = make_pulse_host({.server = daemon_.server()}); }
    bool ok() const { return daemon_.ok(); }
    std::string error() const { return daemon_.error(); }
    Host& host() override { return *host_; }
    void add_input(const std::string& uid, const std::string& name, const std::vector<std::int16_t>& s) override {
        auto p = daemon_.add_pipe_source(uid, name);
        // A failed assertion leaves only this method, not the test. The test then stops at its own
        // check, because find() does not see the device.
        ASSERT_TRUE(p);
        // Queued before the source is started, so the samples are the first thing it has to
        // deliver.
        p->queue(s);
        sources_[uid] = std::move(p);
    }
    void start(const std::string& uid) override { sources_.at(uid)->start(); }
    void stall(const std::string& uid) override { sources_.at(uid)->stall(); }
    void unplug(const std::string& uid) override { ASSERT_TRUE(sources_.at(uid)->unplug()); }
    std::string output_uid() override { return platform::testing::PulseDaemon::kNullSink; }

private:
    // The member order matters: the daemon is built before the constructor body asks for its
    // server, and it is destroyed last, after the sources and this rig's hold on the host.
    platform::testing::PulseDaemon daemon_;
    std::shared_ptr<Host> host_;
    std::map<std::string, std::unique_ptr<platform::testing::PipeSource>> sources_;
};

class ScriptedRig final : public Rig {
public:
    ScriptedRig() {
        Script s;
        // The only sink in the script, whose uid output_uid() returns as that of the default
        // output.
        s.devices.push_back(ScriptedDevice::named("speakers", "Speakers", ScriptedDevice::Sink));
        host_ = std::make_shared<ScriptedHost>(std::move(s));
    }
    Host& host() override { return *host_; }
    void add_input(const std::string& uid, const std::string& name, const std::vector<std::int16_t>& s) override {
        ScriptedDevice d = ScriptedDevice::named(uid, name);
        // Dividing by a power of two is exact in float, so 16384 becomes 0.5 and no bits are lost.
        // The delivery test compares samples for equality and depends on this.
        for (auto x : s) d.samples.push_back(static_cast<float>(x) / 32768.0f);
        host_->plug(std::move(d));
        // Held back right after plugging, so the device delivers nothing until start(), as Rig
        // promises.
        host_->stall(uid, true);
    }
    void start(const std::string& uid) override { host_->stall(uid, false); }
    void stall(const std::string& uid) override { host_->stall(uid, true); }
    void unplug(const std::string& uid) override { host_->unplug(uid); }
    std::string output_uid() override { return "speakers"; }

private:
    std::shared_ptr<ScriptedHost> host_;
};

// What a stream's callbacks received.
struct Collector {
    // Guards the fields below, since callbacks may run on a thread other than the test's. Both
    // callbacks capture `this`, so a Collector has to outlive its stream; the tests declare it
    // first for that reason.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::int16_t> samples;
    std::vector<DeviceError> errors;
    int blocks = 0;
    bool wrong_format = false;

    DataCallback data() {
        return [this](const SampleBlock& b) {
            std::lock_guard lk(mu);
            // `count` is in samples, not frames, so a stereo block must have an even one. The
            // result is kept in a flag for the test's thread to check later.
            if (b.format != SampleFormat::I16 || b.count % 2 != 0) wrong_format = true;
            const auto* p = static_cast<const std::int16_t*>(b.data);
            samples.insert(samples.end(), p, p + b.count);
            ++blocks;
            cv.notify_all();
        };
    }
    ErrorCallback error() {
        return [this](const DeviceError& e) {
            std::lock_guard lk(mu);
            errors.push_back(e);
            cv.notify_all();
        };
    }
    // The predicate runs with `mu` held, so it must read the fields directly; calling
    // block_count() from it would lock the mutex a second time.
    template <class P>
    bool wait(P pred, std::chrono::milliseconds t = 3000ms) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, t, [&] { return pred(*this); });
    }
    int block_count() {
        std::lock_guard lk(mu);
        return blocks;
    }
};

// The same rate and channel count as the inputs made by add_input(), so samples can be compared
// without conversion.
StreamParams stereo48k() { return StreamParams{2, 48000, std::nullopt, {}}; }

// Builds interleaved stereo in which the left channel climbs from 1000 and the right falls from
// -1000: frame 5 is 1005, -1005. The remainder keeps values within 20999 either way, inside 16
// bits, and the first 20000 frames all differ.
std::vector<std::int16_t> ramp(std::size_t frames) {
    std::vector<std::int16_t> s;
    for (std::size_t i = 0; i < frames; ++i) {
        s.push_back(static_cast<std::int16_t>(1000 + i % 20000));
        s.push_back(static_cast<std::int16_t>(-1000 - static_cast<int>(i % 20000)));
    }
    return s;
}

class HostContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "pulse") {
            auto p = std::make_unique<PulseRig>();
            // A fatal failure in SetUp() makes gtest skip the test body, so no test runs with an
            // empty `rig_`.
            ASSERT_TRUE(p->ok()) << p->error();
            rig_ = std::move(p);
        } else {
            rig_ = std::make_unique<ScriptedRig>();
        }
    }
    Host& host() { return rig_->host(); }
    // Asks the host for a fresh list each time, so the answer follows plugging and unplugging. A
    // failed listing is recorded as a test failure and then looks like a missing device.
    std::optional<DeviceInfo> find(const std::string& uid) {
        auto list = host().list_devices();
        EXPECT_TRUE(list) << list.error().display();
        if (!list) return std::nullopt;
        for (const auto& d : *list)
            if (d.uid == uid) return d;
        return std::nullopt;
    }
    // A playing stream on a fresh device "mic" whose writer runs.
    std::unique_ptr<InputStream> capture(Collector& c) {
        // The stream plays before the writer starts, so the device's first data meets a stream
        // that is ready for it. The device has no samples, only silence, which still arrives as
        // blocks to count. A step that fails gives null, which the tests assert on.
        rig_->add_input("mic", "Test Mic", {});
        auto mic = find("mic");
        if (!mic) return nullptr;
        auto s = host().build_input_stream(mic->id, stereo48k(), SampleFormat::I16, c.data(), c.error());
        if (!s || !(*s)->play()) return nullptr;
        rig_->start("mic");
        return std::move(*s);
    }
    std::unique_ptr<Rig> rig_;
};

TEST_P(HostContract, ListsInputsAndOutputsWithTheirConfigurations) {
    rig_->add_input("mic", "Test Mic", {});
    auto mic = find("mic");
    ASSERT_TRUE(mic);
    EXPECT_EQ(mic->name, "Test Mic");
    EXPECT_TRUE(mic->input);
    EXPECT_FALSE(mic->output);
    EXPECT_FALSE(mic->monitor);
    // The empty fallback turns a failed lookup into an ordinary mismatch.
    EXPECT_EQ(host().device_uid(mic->id).value_or(""), "mic");

    auto cfg = host().default_config(mic->id, Scope::Input);
    ASSERT_TRUE(cfg) << cfg.error().display();
    EXPECT_EQ(cfg->sample_rate, 48000u);
    EXPECT_EQ(cfg->channels, 2);
    EXPECT_EQ(cfg->sample_format, SampleFormat::I16);
    EXPECT_TRUE(host().supports_input(mic->id));

    auto out = host().default_output();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(host().device_uid(*out).value_or(""), rig_->output_uid());
    EXPECT_FALSE(host().supports_input(*out));
    auto out_cfg = host().default_config(*out, Scope::Output);
    ASSERT_TRUE(out_cfg) << out_cfg.error().display();
    // The sample format of an output depends on the host, so either of the two is accepted.
    EXPECT_TRUE(out_cfg->sample_format == SampleFormat::F32 || out_cfg->sample_format == SampleFormat::I16);

    EXPECT_EQ(host().microphone_permission(), Permission::Granted);
}

TEST_P(HostContract, AStreamIsBuiltPausedAndDeliversTheDeviceSamples) {
    // 19200 frames at 48000 Hz last 0.4 s. They stay below the 20000 at which ramp() repeats, so a
    // received sample points to exactly one place in the ramp.
    const auto samples = ramp(19200);  // 0.4 s, every frame different
    rig_->add_input("mic", "Test Mic", samples);
    auto mic = find("mic");
    ASSERT_TRUE(mic);
    Collector c;
    auto s = host().build_input_stream(mic->id, stereo48k(), SampleFormat::I16, c.data(), c.error());
    ASSERT_TRUE(s) << s.error().display();
    // The device runs while the stream is still paused, so blocks that got through in the next 30
    // ms would be counted.
    rig_->start("mic");
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.block_count(), 0) << "a stream is built paused";

    ASSERT_TRUE((*s)->play());
    ASSERT_TRUE((*s)->play());  // idempotent
    // What plays is the device's audio from then on, unchanged.
    ASSERT_TRUE(c.wait([&](Collector& c) { return c.samples.size() >= 4800; }));
    {
        std::lock_guard lk(c.mu);
        EXPECT_FALSE(c.wrong_format);
        // Audio from before play() may be lost, so the stream can begin in the middle of the ramp.
        // The first received sample tells where.
        auto at = std::find(samples.begin(), samples.end(), c.samples[0]);
        ASSERT_NE(at, samples.end());
        // Past the end of the ramp only silence follows, so the comparison stops there: a stream
        // that begins at sample 36000 of 38400 is checked for 2400 samples.
        const auto n = std::min<std::size_t>(4800, static_cast<std::size_t>(samples.end() - at));
        EXPECT_TRUE(std::equal(at, at + static_cast<std::ptrdiff_t>(n), c.samples.begin()));
        EXPECT_TRUE(c.errors.empty());
    }

    ASSERT_TRUE((*s)->pause());
    ASSERT_TRUE((*s)->pause());
    std::this_thread::sleep_for(40ms);  // what was on its way
    const int paused_at = c.block_count();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(c.block_count(), paused_at);
    (*s)->set_recording_state(1);
    (*s)->set_recording_state(0);
}

TEST_P(HostContract, AStalledDeviceStopsCallingBack) {
    Collector c;
    auto s = capture(c);
    ASSERT_TRUE(s);
    // Waits for a few blocks first, so that the later standstill is due to the stall and not to a
    // stream that never ran.
    ASSERT_TRUE(c.wait([](Collector& c) { return c.blocks >= 3; }));
    rig_->stall("mic");
    // Leaves time for blocks already on their way; only after that must the count stand still.
    std::this_thread::sleep_for(60ms);
    const int stalled_at = c.block_count();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(c.block_count(), stalled_at);
    std::lock_guard lk(c.mu);
    // A stall is not reported as an error, so a caller can notice it only by the missing blocks.
    EXPECT_TRUE(c.errors.empty());
}

TEST_P(HostContract, AnUnpluggedDeviceIsReportedOnceAndLeavesTheList) {
    Collector c;
    auto s = capture(c);
    ASSERT_TRUE(s);
    ASSERT_TRUE(c.wait([](Collector& c) { return c.blocks >= 2; }));
    rig_->unplug("mic");
    ASSERT_TRUE(c.wait([](Collector& c) { return !c.errors.empty(); }));
    // Gives a second report time to arrive, which the size check below would then catch.
    std::this_thread::sleep_for(30ms);
    {
        std::lock_guard lk(c.mu);
        ASSERT_EQ(c.errors.size(), 1u);
        EXPECT_EQ(c.errors[0].kind, DeviceErrorKind::DeviceNotAvailable);
        EXPECT_EQ(c.errors[0].display(), "Device disconnected");
    }
    // Called outside the block above, because block_count() takes the same mutex.
    const int gone_at = c.block_count();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(c.block_count(), gone_at);
    EXPECT_FALSE(find("mic"));
    // The stream object outlives its device, and playing it again has to fail with the same kind
    // of error.
    auto again = s->play();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, DeviceErrorKind::DeviceNotAvailable);
}

TEST_P(HostContract, RefusesStreamsWithoutChannelsOrRate) {
    rig_->add_input("mic", "Test Mic", {});
    auto mic = find("mic");
    ASSERT_TRUE(mic);
    Collector c;
    struct Case {
        std::uint16_t channels;
        std::uint32_t rate;
        const char* text;
    };
    // The first case has both values at zero yet expects the message about channels, which fixes
    // the order of the two checks.
    for (const Case& k : {Case{0, 0, "channel count must be at least 1"}, Case{2, 0, "sample rate must be at least 1 Hz"}}) {
        auto s = host().build_input_stream(mic->id, StreamParams{k.channels, k.rate, std::nullopt, {}}, SampleFormat::I16,
                                           c.data(), c.error());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().kind, DeviceErrorKind::InvalidInput);
        EXPECT_EQ(s.error().display(), k.text);
    }
}

TEST_P(HostContract, PlaysToTheEndOnAnOutputAndSetsItsMute) {
    auto out = host().default_output();
    ASSERT_TRUE(out);
    PlaybackBuffer tone{std::vector<float>(4800, 0.25f), 48000, 1};  // 0.1 s
    const auto t0 = std::chrono::steady_clock::now();
    // An empty device id means the default output; the next line names the same output by its id.
    ASSERT_TRUE(host().play_blocking(std::nullopt, tone));
    ASSERT_TRUE(host().play_blocking(*out, tone));
    if (GetParam() == "pulse") {
        // Two tones of 0.1 s take about 200 ms, and 150 leaves some slack. Only the PulseAudio
        // host is held to real time.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms) << "waits for the end";
    }

    rig_->add_input("mic", "Test Mic", {});
    auto mic = find("mic");
    ASSERT_TRUE(mic);
    // The microphone has no output side, so the call must be refused instead of falling back to
    // the default output.
    auto refused = host().play_blocking(mic->id, tone);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, DeviceErrorKind::UnsupportedConfig);

    ASSERT_TRUE(host().set_output_muted(true));
    // The fallback is the opposite of the expected value here and two lines below, so a failed
    // query cannot pass for a right answer.
    EXPECT_EQ(host().output_muted().value_or(false), true);
    ASSERT_TRUE(host().set_output_muted(false));
    EXPECT_EQ(host().output_muted().value_or(true), false);
}

// The parameter both selects the rig in SetUp() and ends the test's name. There, anything other
// than "pulse" gets the scripted rig.
INSTANTIATE_TEST_SUITE_P(Hosts, HostContract, ::testing::Values("pulse", "scripted"),
                         [](const auto& info) { return info.param; });

}  // namespace
