#pragma once
// The audio device layer's vocabulary: sample formats, device errors, the
// records a host answers with, and what a stream is asked for.
//
// A device is one PulseAudio sink (output) or source (input; a sink's monitor
// is a source marked `monitor`). `AudioDeviceId` is the host's own number for
// it; the persistent identity across launches is the device's UID (the
// PulseAudio sink or source name).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::audio {

using AudioDeviceId = std::uint32_t;

// One byte; the order is fixed (streams remember their format by value).
enum class SampleFormat : std::uint8_t {
    I8 = 0,
    I16 = 1,
    I24 = 2,  // in a 32-bit container
    I32 = 3,
    I64 = 4,
    U8 = 5,
    U16 = 6,
    U24 = 7,  // in a 32-bit container
    U32 = 8,
    U64 = 9,
    F32 = 10,
    F64 = 11,
    DsdU8 = 12,
    DsdU16 = 13,
    DsdU32 = 14,
};
inline constexpr int kSampleFormatCount = 15;

struct SampleFormatInfo {
    std::string_view name;
    int bits;   // container bits per sample
    int flags;  // 8 packed; 12 signed integer and packed; 9 float and packed
    int bytes;  // bytes per sample
};
const SampleFormatInfo& format_info(SampleFormat f);

// One byte; fixed order. The text is what an error without a message shows.
enum class DeviceErrorKind : std::uint8_t {
    DeviceBusy = 0,
    DeviceChanged = 1,
    DeviceNotAvailable = 2,
    HostUnavailable = 3,
    InvalidInput = 4,
    PermissionDenied = 5,
    RealtimeDenied = 6,
    ResourceExhausted = 7,
    StreamInvalidated = 8,
    UnsupportedConfig = 9,
    UnsupportedOperation = 10,
    Xrun = 11,
    BackendError = 12,
    Other = 13,
};
inline constexpr int kDeviceErrorKindCount = 14;
std::string_view kind_name(DeviceErrorKind k);
std::string_view kind_text(DeviceErrorKind k);

struct DeviceError {
    std::optional<std::string> message;
    DeviceErrorKind kind = DeviceErrorKind::Other;

    // The message when there is one, else the kind's text.
    std::string display() const;
    static DeviceError of(DeviceErrorKind kind, std::string message) { return {std::move(message), kind}; }
    static DeviceError bare(DeviceErrorKind kind) { return {std::nullopt, kind}; }
};

enum class Scope : std::uint8_t { Input, Output };

// One entry of the host's device list. A name or UID the host cannot read
// is absent.
struct DeviceInfo {
    AudioDeviceId id = 0;
    std::optional<std::string> uid;
    std::optional<std::string> name;
    bool input = false;    // has an input side (a source)
    bool output = false;   // has an output side (a sink)
    bool monitor = false;  // a source that captures a sink's output
};

struct BufferFrameRange {
    std::uint32_t min = 0, max = 0;
};

// A device's default configuration for one scope.
struct DeviceConfig {
    std::optional<BufferFrameRange> buffer;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// One supported configuration.
struct ConfigRange {
    std::optional<BufferFrameRange> buffer;
    std::uint32_t min_sample_rate = 0, max_sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

struct StreamParams {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    // Frames per platform block; absent means the device's default.
    std::optional<std::uint32_t> buffer_frames;
    // The name the stream carries on the server (PulseAudio's media.name);
    // empty gives the host's default.
    std::string stream_name;
};

// Refuses a stream without channels or rate (`InvalidInput`), channels first.
std::optional<DeviceError> check_stream_params(const StreamParams& params);

// One rendered block: interleaved samples of the stream's format, `count`
// samples (not frames). Valid only during the call.
struct SampleBlock {
    SampleFormat format = SampleFormat::F32;
    const void* data = nullptr;
    std::size_t count = 0;
    // When the block's first sample was captured, on the monotonic clock
    // (steady_clock), as the sound server's timing of the stream tells it; 0
    // when the host cannot tell. For an output's monitor: when it is played.
    std::int64_t captured_ns = 0;
};

using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const DeviceError&)>;

// The microphone permission as the platform reports it.
enum class Permission : std::uint8_t { Granted = 0, Denied = 1, NotDetermined = 2, Unknown = 3 };

}  // namespace platform::audio
