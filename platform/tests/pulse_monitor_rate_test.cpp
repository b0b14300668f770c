// A record stream on the monitor of an output nothing else reads from:
// PulseAudio switches the idle output to the rate that suits the new
// stream, and the stream keeps delivering (the switch is its own doing,
// not a change under it).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/pulse_host.h"
#include "platform/testing/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::audio;
using platform::testing::PulseDaemon;

std::string monitor_line(PulseDaemon& pulse) {
    auto list = pulse.pactl({"list", "short", "sources"}).value_or("");
    const auto at = list.find(std::string(PulseDaemon::kNullSink) + ".monitor");
    return at == std::string::npos ? "" : list.substr(at, list.find('\n', at) - at);
}

TEST(PulseMonitorTap, AStreamThatSwitchesAnIdleOutputsRateKeepsDelivering) {
    PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error();
    // A new default input takes the daemon's own reader off the output's
    // monitor, which then idles at the daemon's first rate.
    auto mic = pulse.add_pipe_source("mic", "Mic", 48000, 1);
    ASSERT_TRUE(mic);
    ASSERT_TRUE(pulse.pactl({"set-default-source", "mic"}));
    const std::string before = monitor_line(pulse);
    auto host = make_pulse_host({.server = pulse.server()});
    auto out = host->default_output();
    ASSERT_TRUE(out);
    std::atomic<std::size_t> got{0};
    std::atomic<int> errors{0};
    auto stream = host->build_input_stream(
        *out, StreamParams{1, 16000, std::nullopt, "tap"}, SampleFormat::F32,
        [&](const SampleBlock& b) { got += b.count; }, [&](const DeviceError&) { ++errors; });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    EXPECT_NE(monitor_line(pulse), before) << "the stream switched the output's rate";
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (got.load() < 3200 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    EXPECT_GE(got.load(), 3200u) << "a fifth of a second at 16 kHz";
    EXPECT_EQ(errors.load(), 0);
}

}  // namespace
