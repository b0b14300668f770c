/*
 * Carries AppSettings to JSON and back through its strict_json record, with a codec of its own for
 * the GPU device.
 */
#include "settings/app_settings.h"

#include "json/strict.h"

namespace settings {
namespace sj = strict_json;

sj::Status GpuDeviceCodec::read(const sj::Value& v, std::optional<std::string>& out) {
    // A number is accepted but not kept: 3 reads as none and is later written as null.
    if (v.is_null() || v.is_number()) {
        out.reset();
        return {};
    }
    if (v.is_string()) {
        out = v.get<std::string>();
        return {};
    }
    return std::unexpected(sj::custom("transcribe GPU device must be a string, integer, or null"));
}

sj::Ordered GpuDeviceCodec::write(const std::optional<std::string>& d) {
    return d ? sj::Ordered(*d) : sj::Ordered(nullptr);
}

std::string AppSettings::serialize() const { return sj::to_text(*this); }

sj::Value to_value(const AppSettings& s) { return sj::to_value(s); }

sj::Result<AppSettings> read_app_settings(const sj::Value& v) { return sj::read<AppSettings>(v); }

const std::vector<std::string_view>& app_settings_keys() {
    // Built on the first call and kept, so the returned reference stays valid.
    static const auto keys = sj::record_keys<AppSettings>();
    return keys;
}

}  // namespace settings
