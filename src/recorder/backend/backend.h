#pragma once
// The capture engine's interface to the platform: list the input devices,
// prepare a device's stream, and say what the microphone permission is.
// The one backend is the host backend over platform::audio::Host.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/host.h"
#include "recorder/capture/errors.h"
#include "recorder/capture/transport.h"

namespace orvik_recorder::backend {

using capture::BackendError;
using capture::RecorderSampleType;
using capture::SampleSlice;

using DataCallback = std::function<void(const SampleSlice&)>;
using ErrorCallback = std::function<void(const BackendError&)>;

// A running platform stream; destroying it releases the stream.
class RunningStream {
public:
    virtual ~RunningStream() = default;
    // 1 when a recording begins, 0 when it ends (the headset hold).
    virtual void set_recording_state(std::uint8_t state) = 0;
    // A stream error waiting to be taken, for streams that keep one.
    virtual std::optional<BackendError> take_pending_error() { return std::nullopt; }
};

struct PreparedFormat {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    RecorderSampleType type = RecorderSampleType::F32;
};

// A resolved device with its preferred input configuration.
class PreparedStream {
public:
    virtual ~PreparedStream() = default;
    virtual const InputDevice& device() const = 0;
    virtual PreparedFormat format() const = 0;
    // Builds and starts the stream; may be called more than once.
    virtual std::expected<std::unique_ptr<RunningStream>, BackendError> build_and_start(DataCallback data,
                                                                                        ErrorCallback error) = 0;
};

// The microphone permission: 0 granted, 1 denied, 2 not asked yet, 3 unknown.
enum PermissionStatus : std::uint8_t { kGranted = 0, kDenied = 1, kNotDetermined = 2, kUnknown = 3 };

class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // May throw when a device goes away while it is being listed.
    virtual std::expected<std::vector<InputDevice>, BackendError> list_devices() = 0;
    virtual std::expected<std::unique_ptr<PreparedStream>, BackendError> open_stream(
        const std::optional<std::string>& device_id) = 0;
    virtual std::uint8_t permission_status() = 0;
    virtual bool permission_gate() = 0;
    // The lower-case host name the error rules match ("pulseaudio").
    virtual std::string host_name() const = 0;
};

// The backend over a host.
std::shared_ptr<CaptureBackend> make_host_backend(std::shared_ptr<platform::audio::Host> host);

// The input devices of a host, in its order (with channel counts when
// `with_configs`); the host's error, or an exception when a device goes
// away during the listing.
struct ListedDevice {
    InputDevice device;
    platform::audio::AudioDeviceId host_id = 0;
};
std::expected<std::vector<ListedDevice>, platform::audio::DeviceError> enumerate_input_devices(
    platform::audio::Host& host, bool with_configs);

}  // namespace orvik_recorder::backend
