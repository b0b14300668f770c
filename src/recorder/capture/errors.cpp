/*
 * Turns platform audio errors into the recorder's own errors and their texts. A DeviceError first
 * gets a class from its kind, then its message text may change that class and gain a readable
 * explanation, and for failures at open the class finally becomes a RecorderErrorKind. Names,
 * sentences and log levels come from one table indexed by that kind. Nothing here changes shared
 * state, so the functions can be called from different threads.
 */
#include "recorder/capture/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace orvik_recorder::capture {
namespace {

using platform::log::Level;

// `alone` is a full sentence for use without a device. `after_device` continues one that starts
// with the device's name, and is empty for kinds that don't concern the device.
struct KindRow {
    std::string_view name;
    std::string_view alone;
    std::optional<std::string_view> after_device;
    Level level;
};

// Rows are found by position, so their order must match RecorderErrorKind. Swapping two rows still
// compiles and gives both kinds the wrong text and level; a missing row leaves an empty one at the
// end.
const std::array<KindRow, kRecorderErrorKindCount>& rows() {
    static const std::array<KindRow, kRecorderErrorKindCount> t{{
        {"DeviceUnavailable", "no input device is available", "is not available", Level::error},
        {"DeviceBusy", "the input device is in use by another application", "is in use by another application",
         Level::error},
        {"PermissionDenied", "microphone access was denied", "access was denied", Level::warn},
        {"UnsupportedFormat", "the requested format is not supported", "cannot deliver the requested format",
         Level::error},
        {"InvalidChannel", "the requested channel does not exist", "has no such channel", Level::error},
        {"OpenTimedOut", "the input device did not finish opening in time", "did not finish opening in time",
         Level::error},
        {"NoAudio", "the input device never delivered audio", "never delivered audio", Level::warn},
        {"DeviceLost", "the input device disconnected", "disconnected", Level::warn},
        {"StreamInvalidated", "the input stream was invalidated", "stream was invalidated", Level::warn},
        {"Stalled", "the input device stopped delivering audio", "stopped delivering audio", Level::warn},
        {"SinkStalled", "the sink stopped returning", std::nullopt, Level::error},
        {"Backend", "the audio backend reported an error", "reported an error", Level::warn},
        {"Processing", "audio processing failed (a bug in orvik-recorder)", std::nullopt, Level::error},
        {"AlreadyRecording", "a recording is already active", std::nullopt, Level::error},
        {"NotRecording", "there is no recording to stop", std::nullopt, Level::error},
        {"StopFromSink", "stop cannot be called from inside the sink", std::nullopt, Level::error},
        {"CloseTimedOut", "the input device did not finish closing in time", "did not finish closing in time",
         Level::error},
    }};
    return t;
}

const KindRow& row(RecorderErrorKind k) { return rows()[static_cast<std::size_t>(k)]; }

// Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters stay
// as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The negative status code a message ends with: "(os error <n>)".
std::optional<std::int32_t> status_code(std::string_view m) {
    constexpr std::string_view open = "(os error ";
    // Expects lower-case input, as the pattern is lower case. The code has to be the very end of
    // the message.
    if (m.empty() || m.back() != ')') return std::nullopt;
    const auto at = m.rfind(open);
    if (at == std::string_view::npos) return std::nullopt;
    // The pattern ends in a space and the message in ')', so they can't overlap and the length
    // can't wrap below zero. For "x (os error -5)" it is 15 - 1 - 2 - 10 = 2, which gives "-5".
    const std::string_view num = m.substr(at + open.size(), m.size() - 1 - at - open.size());
    std::int32_t v = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // Refuses trailing characters, numbers beyond 32 bits, and zero or positive codes: "(os error
    // 5)" yields nothing. The codes looked up here have the top bit set and so read as negative.
    if (ec != std::errc() || p != num.data() + num.size() || v >= 0) return std::nullopt;
    return v;
}

struct Code {
    std::uint32_t code;
    std::string_view name, text;
};
// Written as unsigned hex, while messages carry the same bits as signed decimal: -2004287484 is
// 0x88890004. Comparisons cast to unsigned first.
constexpr Code kCodes[] = {
    {0x88890004u, "AUDCLNT_E_DEVICE_INVALIDATED", "the device was removed or disabled"},
    {0x8889000Au, "AUDCLNT_E_DEVICE_IN_USE", "another application has exclusive use of the device"},
    {0x88890010u, "AUDCLNT_E_SERVICE_NOT_RUNNING", "the Windows Audio service is not running"},
    {0x88890026u, "AUDCLNT_E_RESOURCES_INVALIDATED", "the stream's resources were invalidated"},
    {0x80070490u, "ERROR_NOT_FOUND", "the audio endpoint is gone (the Windows Audio service restarted?)"},
};

}  // namespace

std::string_view kind_name(RecorderErrorKind k) { return row(k).name; }
std::string_view kind_text(RecorderErrorKind k) { return row(k).alone; }
std::optional<std::string_view> kind_text_after_device(RecorderErrorKind k) { return row(k).after_device; }
platform::log::Level failure_level(RecorderErrorKind k) { return row(k).level; }

// Always one decimal: 1500 ms gives "1.5" and 40 ms gives "0.0". The caller adds the unit.
std::string secs1(std::chrono::nanoseconds d) {
    return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

std::string human(std::chrono::nanoseconds d) {
    const double ns = static_cast<double>(d.count());
    const char* unit = "ns";
    double v = ns;
    if (ns >= 1e9) {
        v = ns / 1e9;
        unit = "s";
    } else if (ns >= 1e6) {
        v = ns / 1e6;
        unit = "ms";
    } else if (ns >= 1e3) {
        v = ns / 1e3;
        unit = "µs";
    }
    // The unit is chosen before rounding, so 999999900 ns becomes "1000ms", not "1s".
    std::string n = fmt::format("{:.3f}", v);
    while (n.back() == '0') n.pop_back();
    // The decimal point stops the loop above before it reaches whole digits: "100.000" shrinks to
    // "100." and then to "100". 1500 ns comes out as "1.5µs" and zero as "0ns".
    if (n.back() == '.') n.pop_back();
    return n + unit;
}

std::string CaptureError::display() const {
    std::string out;
    const auto after = kind_text_after_device(kind);
    // Needs both a device and a wording for it, otherwise the standalone sentence is used. A lost
    // device may read "Mic (WASAPI) disconnected 2.5 s into the stream: detail".
    if (device && after) {
        out = fmt::format("{} ({}) {}", device->name, device->backend, *after);
    } else {
        out = kind_text(kind);
    }
    if (since_start) out += " " + secs1(*since_start) + " s into the stream";
    if (detail) out += ": " + *detail;
    return out;
}

// Puts the permission advice in front and keeps the existing detail after a colon. Calling it
// twice on one error would repeat the advice.
CaptureError CaptureError::message(CaptureError e) {
    e.detail = e.detail ? std::string(kPermissionAdvice) + ": " + *e.detail : std::string(kPermissionAdvice);
    return e;
}

BackendErrorClass starting_class(platform::audio::DeviceErrorKind k) {
    using K = platform::audio::DeviceErrorKind;
    switch (k) {
        case K::DeviceNotAvailable: return BackendErrorClass::Unavailable;
        case K::DeviceBusy: return BackendErrorClass::Busy;
        case K::PermissionDenied: return BackendErrorClass::Denied;
        case K::UnsupportedConfig: return BackendErrorClass::UnsupportedConfig;
        case K::StreamInvalidated: return BackendErrorClass::Invalidated;
        case K::DeviceChanged: return BackendErrorClass::RouteChanged;
        case K::Xrun: return BackendErrorClass::Xrun;
        case K::RealtimeDenied: return BackendErrorClass::RealtimeDenied;
        default: return BackendErrorClass::Other;
    }
}

BackendError apply_message_rules(std::string message, BackendErrorClass start, std::string_view host_name) {
    const std::string m = lower(message);
    BackendErrorClass cls = start;
    const auto code = status_code(m);
    auto has_code = [&](std::uint32_t c) { return code && static_cast<std::uint32_t>(*code) == c; };
    // A class of Denied is final. Otherwise the order decides: denial wording wins over a missing
    // device, and the two status codes count only if the kind said nothing specific. A Busy error
    // whose text says "Access is denied" becomes Denied.
    if (start != BackendErrorClass::Denied) {
        if (m.find("access is denied") != std::string::npos || m.find("permission denied") != std::string::npos ||
            m.find("0x80070005") != std::string::npos || m.find("os error -2147024891") != std::string::npos) {
            cls = BackendErrorClass::Denied;
        } else if (m.find("no input device found") != std::string::npos ||
                   (m.find("failed to fetch preferred config") != std::string::npos &&
                    m.find(lower(host_name)) != std::string::npos)) {
            cls = BackendErrorClass::Unavailable;
        } else if (start == BackendErrorClass::Other && (has_code(0x88890010u) || has_code(0x80070490u))) {
            cls = BackendErrorClass::Invalidated;
        }
    }
    // Runs for every class, since it only makes the message readable. A code that isn't in the
    // table leaves the message alone.
    if (code) {
        for (const Code& c : kCodes) {
            if (static_cast<std::uint32_t>(*code) != c.code) continue;
            const std::string why = fmt::format("{} ({}, 0x{:08x})", c.text, c.name, c.code);
            const auto os = message.find("OS Error ");
            // When the system had no text for the code, everything from "OS Error " on is
            // replaced: "open: OS Error -2004287484 (FormatMessageW() ...) (os error -2004287484)"
            // becomes "open: the device was removed or disabled (AUDCLNT_E_DEVICE_INVALIDATED,
            // 0x88890004)". In other cases the explanation is appended.
            if (os != std::string::npos && message.find("FormatMessageW()") != std::string::npos)
                message = message.substr(0, os) + why;
            else
                message += ": " + why;
            break;
        }
    }
    return BackendError{std::move(message), cls};
}

BackendError backend_error_from(const platform::audio::DeviceError& e, std::optional<std::string_view> context,
                                std::string_view host_name) {
    using K = platform::audio::DeviceErrorKind;
    if (context) return apply_message_rules(std::string(*context) + ": " + e.display(), starting_class(e.kind), host_name);
    // Without a context these two kinds get a fixed text and skip the message rules, so wording in
    // the platform's message can't change their class.
    if (e.kind == K::RealtimeDenied)
        return BackendError{"Real-time scheduling was refused for the audio thread", BackendErrorClass::RealtimeDenied};
    if (e.kind == K::Xrun) return BackendError{"A buffer overrun or underrun occurred", BackendErrorClass::Xrun};
    return apply_message_rules(e.display(), starting_class(e.kind), host_name);
}

CaptureError open_time_error(const BackendError& e, std::optional<InputDevice> device) {
    CaptureError out;
    switch (e.cls) {
        case BackendErrorClass::Unavailable: out.kind = RecorderErrorKind::DeviceUnavailable; break;
        case BackendErrorClass::Busy: out.kind = RecorderErrorKind::DeviceBusy; break;
        case BackendErrorClass::Denied: out.kind = RecorderErrorKind::PermissionDenied; break;
        // The remaining classes, such as UnsupportedConfig or Invalidated, become Backend here;
        // the message still tells them apart.
        default: out.kind = RecorderErrorKind::Backend; break;
    }
    out.detail = e.message;
    out.device = std::move(device);
    // Comes after detail is set, so the advice goes in front of the backend's message instead of
    // being overwritten by it.
    if (out.kind == RecorderErrorKind::PermissionDenied) out = CaptureError::message(std::move(out));
    return out;
}

}  // namespace orvik_recorder::capture
