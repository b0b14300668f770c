// The scripted host read from a JSON script, and the environment switch that
// makes it the process's host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>

#include "platform/audio/scripted_host.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace platform::audio;
using namespace std::chrono_literals;

// A 16-bit PCM WAV file.
void write_wav(const std::filesystem::path& p, std::uint32_t rate, std::uint16_t channels, const std::vector<std::int16_t>& s) {
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t bytes = static_cast<std::uint32_t>(s.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<const char*>(s.data()), bytes);
}

TEST(ScriptedHost, TheEnvironmentSwitchReadsAScriptWithWavFeeds) {
    platform::testing::TempDir dir("vokra-script");
    std::vector<std::int16_t> feed;
    for (int i = 0; i < 4800; ++i) feed.push_back(static_cast<std::int16_t>(i * 3 - 7000));
    write_wav(dir.path() / "mic.wav", 48000, 1, feed);
    std::ofstream(dir.path() / "script.json") << R"({"default_input": "mic", "muted": true,
        "devices": [{"uid": "mic", "name": "Script Mic", "rate": 48000, "channels": 1, "format": "I16",
                     "wav": "mic.wav", "block_frames": 480, "pace": 0, "after_end": "stop"},
                    {"uid": "out", "name": "Script Out", "input": false, "output": true}]})";
    setenv("ORVIK_AUDIO_HOST", ("scripted:" + (dir.path() / "script.json").string()).c_str(), 1);
    set_process_host(nullptr);
    auto host = process_host();
    unsetenv("ORVIK_AUDIO_HOST");
    set_process_host(nullptr);
    ASSERT_EQ(host->name(), "scripted");
    auto* scripted = dynamic_cast<ScriptedHost*>(host.get());
    ASSERT_TRUE(scripted);

    auto in = host->default_input();
    ASSERT_TRUE(in);
    EXPECT_EQ(host->device_uid(*in).value_or(""), "mic");
    EXPECT_EQ(host->output_muted().value_or(false), true);
    std::vector<std::int16_t> got;
    int blocks = 0;
    auto s = host->build_input_stream(*in, StreamParams{1, 48000, std::nullopt, {}}, SampleFormat::I16,
                                      [&](const SampleBlock& b) {
                                          const auto* p = static_cast<const std::int16_t*>(b.data);
                                          got.insert(got.end(), p, p + b.count);
                                          ++blocks;
                                      },
                                      [](const DeviceError&) {});
    ASSERT_TRUE(s);
    EXPECT_EQ(scripted->feed("mic", 3), 0u) << "paused streams get nothing";
    ASSERT_TRUE((*s)->play());
    EXPECT_EQ(scripted->feed("mic", 20), 10u) << "the file ends after ten blocks";
    EXPECT_EQ(got, feed) << "the WAV's own samples";
    EXPECT_EQ(scripted->streams_alive(), 1);
    s->reset();
    EXPECT_EQ(scripted->streams_alive(), 0);
}

TEST(ScriptedHost, ABadScriptFallsBackToPulseAudioWithAnError) {
    platform::testing::LogCapture logs;
    setenv("ORVIK_AUDIO_HOST", "scripted:/nonexistent/script.json", 1);
    set_process_host(nullptr);
    auto host = process_host();
    unsetenv("ORVIK_AUDIO_HOST");
    set_process_host(nullptr);
    EXPECT_EQ(host->name(), "pulseaudio");
    EXPECT_TRUE(logs.has("cannot read the audio script /nonexistent/script.json"));
}

TEST(ScriptedHost, RecordsPlaybacksAndCountsCallbacksInFlight) {
    Script s;
    ScriptedDevice mic;
    mic.uid = "mic";
    mic.samples.assign(960, 0.5f);
    mic.pace = 0;
    s.devices = {mic, ScriptedDevice::named("out", "Out", ScriptedDevice::Sink)};
    ScriptedHost host(std::move(s));
    auto out_id = host.default_output();
    ASSERT_TRUE(out_id);
    ASSERT_TRUE(host.play_blocking(*out_id, PlaybackBuffer{{0.1f, 0.2f}, 16000, 1}));
    ASSERT_EQ(host.playbacks().size(), 1u);
    EXPECT_EQ(host.playbacks()[0].device_uid, "out");
    EXPECT_EQ(host.playbacks()[0].buffer.samples, (std::vector<float>{0.1f, 0.2f}));

    auto in = host.default_input();
    int seen_in_flight = -1;
    auto stream = host.build_input_stream(*in, StreamParams{2, 48000, std::nullopt, {}}, SampleFormat::F32,
                                          [&](const SampleBlock&) { seen_in_flight = host.callbacks_in_flight(); },
                                          [](const DeviceError&) {});
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->play());
    host.feed("mic", 1);
    EXPECT_EQ(seen_in_flight, 1);
    EXPECT_EQ(host.callbacks_in_flight(), 0);
    (*stream)->set_recording_state(1);
    (*stream)->set_recording_state(0);
    EXPECT_EQ(host.recording_states("mic"), (std::vector<std::uint8_t>{1, 0}));
}

}  // namespace
