#pragma once
// The audio host: the one place that talks to the sound server. It lists
// devices and their configurations, opens input streams (built paused; play
// and pause are idempotent), plays a buffer to the end, and reads and sets
// the default output's mute.
//
// Streams report trouble through their error callback, never by ending
// themselves: a lost device pauses the stream and then reports
// `DeviceNotAvailable` "Device disconnected" once; a device whose rate
// changes pauses it and reports `StreamInvalidated` "Device sample rate
// changed"; an overrun reports `Xrun` without a message. The data callback
// runs on the host's audio thread and must not lock, allocate or wait; the
// error callback may run on any of the host's threads.
//
// An output device opened for input is captured through its monitor.
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/audio/device.h"

namespace platform::audio {

class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, DeviceError> play() = 0;
    virtual std::expected<void, DeviceError> pause() = 0;
    // 1 while a recording runs, 0 when it ends. A Bluetooth headset's
    // output side is held open with silence while the byte is 1 (some
    // headsets drop their microphone otherwise). Problems are only logged.
    virtual void set_recording_state(std::uint8_t state) = 0;
};

// Interleaved 32-bit float samples to play.
struct PlaybackBuffer {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

class Host {
public:
    virtual ~Host() = default;
    // Lower-case host name ("pulseaudio"), the name shown with devices
    // ("PulseAudio") and the prefix of device identity texts ("pulse").
    virtual std::string_view name() const = 0;
    virtual std::string_view display_name() const = 0;
    virtual std::string_view id_prefix() const = 0;

    // Every device, sinks and sources, in the server's order.
    virtual std::expected<std::vector<DeviceInfo>, DeviceError> list_devices() = 0;
    // A device without UID gives `DeviceNotAvailable` without message.
    virtual std::expected<std::string, DeviceError> device_uid(AudioDeviceId device) = 0;
    virtual std::expected<AudioDeviceId, DeviceError> default_input() = 0;
    virtual std::expected<AudioDeviceId, DeviceError> default_output() = 0;
    // The device's own format for the scope: F32 or I16 only.
    virtual std::expected<DeviceConfig, DeviceError> default_config(AudioDeviceId device, Scope scope) = 0;
    // Empty for a scope the device does not have.
    virtual std::expected<std::vector<ConfigRange>, DeviceError> supported_configs(AudioDeviceId device,
                                                                                   Scope scope) = 0;
    bool supports_input(AudioDeviceId device) {
        auto c = supported_configs(device, Scope::Input);
        return c && !c->empty();
    }

    virtual std::expected<std::unique_ptr<InputStream>, DeviceError> build_input_stream(
        AudioDeviceId device, const StreamParams& params, SampleFormat format, DataCallback data,
        ErrorCallback error) = 0;

    virtual Permission microphone_permission() = 0;

    // Plays the buffer on the device (the default output when absent) and
    // returns when it has been heard to the end.
    virtual std::expected<void, DeviceError> play_blocking(std::optional<AudioDeviceId> device,
                                                           const PlaybackBuffer& buffer) = 0;

    // The default output's mute.
    virtual std::expected<bool, DeviceError> output_muted() = 0;
    virtual std::expected<void, DeviceError> set_output_muted(bool muted) = 0;
};

// The process's host: PulseAudio, or the scripted host when the environment
// variable ORVIK_AUDIO_HOST is "scripted:<script file>" (see scripted_host.h).
// A test may install another. Never null.
std::shared_ptr<Host> process_host();
void set_process_host(std::shared_ptr<Host> host);

}  // namespace platform::audio
