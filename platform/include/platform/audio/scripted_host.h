#pragma once
// The scripted host: an in-process, deterministic stand-in for the sound
// server. Its devices come from a script; each input is fed from samples of
// the device's own rate, channel count and format (a WAV file or samples
// given in code) in blocks of a chosen size at a chosen pace, and a timeline
// of events keyed by block number disturbs it: a disconnect, a rate change,
// an overrun, a stall, digital zeros, a burst. Opening can be slow or fail,
// a device may never call back, and listing can fail or throw. Playbacks and
// mute changes are recorded; the counts of live streams and of data
// callbacks in progress can be read.
//
// Pace is a factor of real time; 0 delivers nothing by itself, the test
// calls feed(). The script can be read from JSON (`ORVIK_AUDIO_HOST` =
// "scripted:<file>"):
//   {"default_input": "mic", "default_output": "spk", "muted": false,
//    "devices": [{"uid": "mic", "name": "USB Mic", "input": true,
//                 "rate": 48000, "channels": 2, "format": "I16",
//                 "wav": "speech.wav", "block_frames": 480, "pace": 1,
//                 "after_end": "silence",
//                 "timeline": [{"at": 100, "event": "disconnect"}]}]}
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/host.h"

namespace platform::audio {

struct ScriptedEvent {
    enum class Kind {
        Disconnect,  // pause, report "Device disconnected", leave the list
        RateChange,  // pause, report "Device sample rate changed"; `count` is the new rate (0: doubled)
        Xrun,        // report an overrun
        Stall,       // deliver nothing for `count` block periods (0: for ever)
        Zeros,       // the next `count` blocks are digital zeros (0: for ever)
        Burst,       // the next block is `count` blocks long (one callback)
    };
    std::uint64_t at_block = 0;
    Kind kind = Kind::Xrun;
    std::uint64_t count = 0;
};

struct ScriptedDevice {
    std::optional<std::string> uid;
    std::optional<std::string> name;
    bool input = true;
    bool output = false;
    bool monitor = false;
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    SampleFormat format = SampleFormat::I16;

    // The feed: samples in [-1, 1], interleaved, converted to `format`; or a
    // WAV file read in the device's own format.
    std::vector<float> samples;
    std::filesystem::path wav;
    enum class AfterEnd { Silence, Stop, Loop };
    AfterEnd after_end = AfterEnd::Silence;
    std::uint32_t block_frames = 480;
    double pace = 1.0;
    std::vector<ScriptedEvent> timeline;

    std::chrono::milliseconds open_delay{0};
    std::optional<DeviceError> open_error;
    std::optional<DeviceError> play_error;
    std::optional<DeviceError> config_error;
    bool no_callbacks = false;

    // A device of the given kind (a source by default; a sink with `output`).
    enum Kind { Source, Sink, Monitor };
    static ScriptedDevice named(std::optional<std::string> uid, std::string name, Kind kind = Source) {
        ScriptedDevice d;
        d.uid = std::move(uid);
        d.name = std::move(name);
        d.input = kind != Sink;
        d.output = kind == Sink;
        d.monitor = kind == Monitor;
        return d;
    }
};

struct Script {
    std::vector<ScriptedDevice> devices;
    std::optional<std::string> default_input, default_output;
    std::optional<DeviceError> list_error;
    bool list_throws = false;
    bool muted = false;
    std::optional<DeviceError> mute_error;
    std::optional<DeviceError> playback_error;
};

class ScriptedHost final : public Host {
public:
    explicit ScriptedHost(Script script);
    ~ScriptedHost() override;
    static std::expected<std::shared_ptr<ScriptedHost>, std::string> from_json_file(const std::filesystem::path& file);

    std::string_view name() const override { return "scripted"; }
    std::string_view display_name() const override { return "Scripted"; }
    std::string_view id_prefix() const override { return "scripted"; }

    std::expected<std::vector<DeviceInfo>, DeviceError> list_devices() override;
    std::expected<std::string, DeviceError> device_uid(AudioDeviceId device) override;
    std::expected<AudioDeviceId, DeviceError> default_input() override;
    std::expected<AudioDeviceId, DeviceError> default_output() override;
    std::expected<DeviceConfig, DeviceError> default_config(AudioDeviceId device, Scope scope) override;
    std::expected<std::vector<ConfigRange>, DeviceError> supported_configs(AudioDeviceId device, Scope scope) override;
    std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(AudioDeviceId device,
                                                                                const StreamParams& params,
                                                                                SampleFormat format, DataCallback data,
                                                                                ErrorCallback error) override;
    Permission microphone_permission() override;
    std::expected<void, DeviceError> play_blocking(std::optional<AudioDeviceId> device,
                                                   const PlaybackBuffer& buffer) override;
    std::expected<bool, DeviceError> output_muted() override;
    std::expected<void, DeviceError> set_output_muted(bool muted) override;

    // ----- for tests -----
    // Adds a device (a new id) or, with a known UID, replaces it.
    void plug(ScriptedDevice device);
    // Removes the device; its streams report "Device disconnected".
    void unplug(const std::string& uid);
    void set_default_input(std::optional<std::string> uid);
    // Stops or resumes the device's deliveries (a stalled device).
    void stall(const std::string& uid, bool stalled);
    void set_permission(Permission p);
    // Changes the script's failures.
    void set_list_error(std::optional<DeviceError> e, bool throws = false);
    // Delivers `blocks` blocks on the caller's thread to every playing
    // stream of the device (pace 0). Returns the blocks delivered.
    std::size_t feed(const std::string& uid, std::size_t blocks);
    // Waits (up to `timeout`) until the device's streams have delivered
    // `blocks` blocks in all.
    bool wait_for_blocks(const std::string& uid, std::uint64_t blocks, std::chrono::milliseconds timeout);

    int streams_alive() const;
    int callbacks_in_flight() const;
    std::uint64_t blocks_delivered(const std::string& uid);
    bool wait_streams_alive(int n, std::chrono::milliseconds timeout);

    struct Playback {
        std::optional<std::string> device_uid;  // absent: the default output
        PlaybackBuffer buffer;
    };
    std::vector<Playback> playbacks();
    std::vector<bool> mute_calls();
    std::vector<std::uint8_t> recording_states(const std::string& uid);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Samples of a device's format as raw bytes, from floats in [-1, 1].
std::vector<std::uint8_t> encode_samples(const std::vector<float>& samples, SampleFormat format);

}  // namespace platform::audio
