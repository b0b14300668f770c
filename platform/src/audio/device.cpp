/*
 * Holds the lookup tables and small checks that audio hosts share. Sample formats and error kinds
 * are turned into table rows by using the enum value as the index, so row order has to follow enum
 * order. Stream parameters are checked for zero values before a host uses them, and an error's
 * display text falls back to the table when it carries no message.
 */
#include "platform/audio/device.h"

#include <array>

namespace platform::audio {

const SampleFormatInfo& format_info(SampleFormat f) {
    static const std::array<SampleFormatInfo, kSampleFormatCount> table{{
        {"I8", 8, 12, 1},
        {"I16", 16, 12, 2},
        {"I24", 32, 12, 4},
        {"I32", 32, 12, 4},
        {"I64", 64, 12, 8},
        {"U8", 8, 8, 1},
        {"U16", 16, 8, 2},
        {"U24", 32, 8, 4},
        {"U32", 32, 8, 4},
        {"U64", 64, 8, 8},
        {"F32", 32, 9, 4},
        {"F64", 64, 9, 8},
        {"DsdU8", 8, 8, 1},
        {"DsdU16", 16, 8, 2},
        {"DsdU32", 32, 8, 4},
    }};
    // There is no range check, so f must be a declared format. I24 carries the same figures as I32
    // because its samples sit in 32-bit containers.
    return table[static_cast<std::size_t>(f)];
}

namespace {
// Both views point at string literals, so what kind_name and kind_text return stays valid for the
// whole run.
struct KindRow {
    std::string_view name, text;
};
const std::array<KindRow, kDeviceErrorKindCount>& kinds() {
    static const std::array<KindRow, kDeviceErrorKindCount> table{{
        {"DeviceBusy", "The requested device is temporarily busy. Another application or stream may be using it."},
        {"DeviceChanged", "The audio route changed. The stream was automatically rerouted to a different device."},
        {"DeviceNotAvailable", "The requested audio device is not available. It may have been disconnected."},
        {"HostUnavailable",
         "The requested audio host is not available. The subsystem or daemon may not be installed or running."},
        {"InvalidInput", "Invalid input or argument."},
        {"PermissionDenied", "Permission denied. Grant the required access and retry."},
        {"RealtimeDenied",
         "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
         "glitches under load."},
        {"ResourceExhausted", "An OS resource limit was reached. Freeing resources and retrying may succeed."},
        {"StreamInvalidated", "The stream configuration is no longer valid and must be rebuilt."},
        {"UnsupportedConfig", "The requested stream configuration is not supported by the device."},
        {"UnsupportedOperation", "The requested operation is not supported."},
        {"Xrun", "A buffer underrun or overrun occurred."},
        {"BackendError", "The audio backend returned an unclassified error."},
        {"Other", "An error occurred."},
    }};
    return table;
}
}  // namespace

std::string_view kind_name(DeviceErrorKind k) { return kinds()[static_cast<std::size_t>(k)].name; }
std::string_view kind_text(DeviceErrorKind k) { return kinds()[static_cast<std::size_t>(k)].text; }

// Returns nothing when the values are usable. Channels are tested first, so 0 channels at 0 Hz is
// reported as a channel error.
std::optional<DeviceError> check_stream_params(const StreamParams& params) {
    if (params.channels == 0) return DeviceError::of(DeviceErrorKind::InvalidInput, "channel count must be at least 1");
    if (params.sample_rate == 0) return DeviceError::of(DeviceErrorKind::InvalidInput, "sample rate must be at least 1 Hz");
    return std::nullopt;
}

// A message that is set but empty still wins over the table text.
std::string DeviceError::display() const { return message ? *message : std::string(kind_text(kind)); }

}  // namespace platform::audio
