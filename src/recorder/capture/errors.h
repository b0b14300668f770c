#pragma once
// The capture engine's one error record, its seventeen kinds and their
// texts, the backend's classified error, and how device-layer errors are
// classified into both.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio/device.h"
#include "platform/base/log.h"

namespace orvik_recorder {

// One listed input device (the device list, the opened device of an error).
struct InputDevice {
    std::string id;    // "<host prefix>:<UID>", or "<name>#<occurrence>" without UID
    std::string name;  // "Unknown" when the name cannot be read
    std::uint32_t occurrence = 0;
    std::string backend;  // the host's display name ("PulseAudio")
    bool is_default = false;
    bool id_is_stable = false;
    std::optional<std::uint16_t> channels;
    bool is_monitor = false;
    bool operator==(const InputDevice&) const = default;
};

}  // namespace orvik_recorder

namespace orvik_recorder::capture {

// One byte; values and order are fixed.
enum class RecorderErrorKind : std::uint8_t {
    DeviceUnavailable = 0,
    DeviceBusy = 1,
    PermissionDenied = 2,
    UnsupportedFormat = 3,
    InvalidChannel = 4,
    OpenTimedOut = 5,
    NoAudio = 6,
    DeviceLost = 7,
    StreamInvalidated = 8,
    Stalled = 9,
    SinkStalled = 10,
    Backend = 11,
    Processing = 12,
    AlreadyRecording = 13,
    NotRecording = 14,
    StopFromSink = 15,
    CloseTimedOut = 16,
};
inline constexpr int kRecorderErrorKindCount = 17;

std::string_view kind_name(RecorderErrorKind k);
std::string_view kind_text(RecorderErrorKind k);
// The text after a device's name; none for the kinds without a device form.
std::optional<std::string_view> kind_text_after_device(RecorderErrorKind k);
// The level of the "recorder failed: " line when the kind ends a capture.
platform::log::Level failure_level(RecorderErrorKind k);

// The permission advice, attached to every `PermissionDenied`.
inline constexpr std::string_view kPermissionAdvice =
    "microphone access is denied for this app (Linux: the sound server or a sandbox refuses the microphone)";

struct CaptureError {
    std::optional<InputDevice> device;
    std::optional<std::string> detail;
    std::optional<std::chrono::nanoseconds> since_start;
    RecorderErrorKind kind = RecorderErrorKind::Processing;

    std::string display() const;
    static CaptureError of(RecorderErrorKind kind, std::optional<std::string> detail = std::nullopt) {
        CaptureError e;
        e.kind = kind;
        e.detail = std::move(detail);
        return e;
    }
    // Attaches the permission advice (before any detail there was).
    static CaptureError message(CaptureError e);
};

enum class BackendErrorClass : std::uint8_t {
    Unavailable = 0,
    Busy = 1,
    Denied = 2,
    UnsupportedConfig = 3,
    Invalidated = 4,
    RouteChanged = 5,
    Xrun = 6,
    RealtimeDenied = 7,
    Other = 8,
};

struct BackendError {
    std::string message;
    BackendErrorClass cls = BackendErrorClass::Other;
};

// The class a device-layer kind starts in.
BackendErrorClass starting_class(platform::audio::DeviceErrorKind k);

// The message rules: refine the class, and explain a known status code.
// `host_name` is the lower-case host name ("pulseaudio").
BackendError apply_message_rules(std::string message, BackendErrorClass start, std::string_view host_name);

// Device-layer error to backend error. With a context ("Failed to build
// input stream"), the message is the context, ": " and the error's text;
// without one (a running stream, the device listing), RealtimeDenied and
// Xrun take their fixed messages and skip the rules.
BackendError backend_error_from(const platform::audio::DeviceError& e, std::optional<std::string_view> context,
                                std::string_view host_name);

// Open-time conversion: DeviceUnavailable, DeviceBusy or PermissionDenied
// for classes 0, 1, 2, Backend for the others; the message is the detail.
CaptureError open_time_error(const BackendError& e, std::optional<InputDevice> device);

// "12.3" (seconds, one decimal).
std::string secs1(std::chrono::nanoseconds d);
// A duration in a short form with its unit: "30s", "1.5s", "12.345ms", "80µs".
std::string human(std::chrono::nanoseconds d);

}  // namespace orvik_recorder::capture
