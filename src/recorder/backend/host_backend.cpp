// The host backend: device listing, device resolution and the stream start
// over platform::audio::Host.
#include <chrono>
#include <map>

#include "platform/base/log.h"
#include "recorder/backend/backend.h"

namespace orvik_recorder::backend {
namespace {

namespace audio = platform::audio;
constexpr std::string_view kTarget = "orvik_recorder::backend";

std::string ms(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

// Device-layer format 0..11 to the recorder's type.
std::optional<RecorderSampleType> recorder_type(audio::SampleFormat f) {
    // Indexed by the numeric value of audio::SampleFormat, so the entries must keep that enum's
    // order: value 1 gives I16 and value 10 gives F32.
    static constexpr RecorderSampleType table[12] = {
        RecorderSampleType::I8,  RecorderSampleType::I16, RecorderSampleType::I24, RecorderSampleType::I32,
        RecorderSampleType::I64, RecorderSampleType::U8,  RecorderSampleType::U16, RecorderSampleType::U24,
        RecorderSampleType::U32, RecorderSampleType::U64, RecorderSampleType::F32, RecorderSampleType::F64,
    };
    const auto i = static_cast<std::size_t>(f);
    // A value outside the table becomes nullopt, which open_stream() turns into an
    // UnsupportedConfig error.
    if (i >= 12) return std::nullopt;
    return table[i];
}

// The way back from recorder_type(), indexed by RecorderSampleType, whose order differs: here
// signed and unsigned alternate by width, so index 3 is I16. There is no range check; the value
// passed in comes from a PreparedFormat that open_stream() filled through recorder_type().
audio::SampleFormat layer_format(RecorderSampleType t) {
    static constexpr audio::SampleFormat table[12] = {
        audio::SampleFormat::U8,  audio::SampleFormat::I8,  audio::SampleFormat::U16, audio::SampleFormat::I16,
        audio::SampleFormat::U24, audio::SampleFormat::I24, audio::SampleFormat::U32, audio::SampleFormat::I32,
        audio::SampleFormat::U64, audio::SampleFormat::I64, audio::SampleFormat::F32, audio::SampleFormat::F64,
    };
    return table[static_cast<std::size_t>(t)];
}

class HostRunningStream final : public RunningStream {
public:
    explicit HostRunningStream(std::unique_ptr<audio::InputStream> s) : s_(std::move(s)) {}
    void set_recording_state(std::uint8_t state) override { s_->set_recording_state(state); }

private:
    std::unique_ptr<audio::InputStream> s_;
};

// Holds what open_stream() resolved: the host's own id, the device record and the format. Nothing
// is looked up again at start, so a repeated build_and_start() asks for the same device and format
// with new callbacks.
class HostPreparedStream final : public PreparedStream {
public:
    HostPreparedStream(std::shared_ptr<audio::Host> host, audio::AudioDeviceId id, InputDevice device,
                       PreparedFormat format)
        : host_(std::move(host)), id_(id), device_(std::move(device)), format_(format) {}
    const InputDevice& device() const override { return device_; }
    PreparedFormat format() const override { return format_; }

    std::expected<std::unique_ptr<RunningStream>, BackendError> build_and_start(DataCallback data,
                                                                                ErrorCallback error) override {
        const auto t0 = std::chrono::steady_clock::now();
        const RecorderSampleType type = format_.type;
        // A copy of the name, because the error callback below keeps it for as long as the stream
        // lives, which may be longer than this object does.
        const std::string host_name(host_->name());
        // The block is handed on as it is: same pointer, same count.
        auto typed = [type, data = std::move(data)](const audio::SampleBlock& b) {
            data(SampleSlice{type, b.data, b.count, b.captured_ns});
        };
        // Errors from a running stream are passed on without a leading text; the two start-up
        // failures below add one that says which step failed.
        auto on_error = [error = std::move(error), host_name](const audio::DeviceError& e) {
            error(capture::backend_error_from(e, std::nullopt, host_name));
        };
        auto built = host_->build_input_stream(id_, audio::StreamParams{format_.channels, format_.sample_rate, std::nullopt, {}},
                                               layer_format(type), std::move(typed), std::move(on_error));
        if (!built) return std::unexpected(capture::backend_error_from(built.error(), "Failed to build input stream", host_name));
        const auto build_time = std::chrono::steady_clock::now() - t0;
        const auto t1 = std::chrono::steady_clock::now();
        // If play() fails, the built stream is still owned by `built` and is destroyed on return,
        // so the caller gets either a started stream or an error.
        if (auto played = (*built)->play(); !played)
            return std::unexpected(
                capture::backend_error_from(played.error(), "Failed to start microphone stream", host_name));
        platform::log::debug(kTarget, "build_stream={} play={}", ms(build_time), ms(std::chrono::steady_clock::now() - t1));
        return std::make_unique<HostRunningStream>(std::move(*built));
    }

private:
    std::shared_ptr<audio::Host> host_;
    audio::AudioDeviceId id_;
    InputDevice device_;
    PreparedFormat format_;
};

class HostBackend final : public CaptureBackend {
public:
    explicit HostBackend(std::shared_ptr<audio::Host> host) : host_(std::move(host)) {}

    std::expected<std::vector<InputDevice>, BackendError> list_devices() override {
        auto all = enumerate_input_devices(*host_, true);
        if (!all) return std::unexpected(capture::backend_error_from(all.error(), std::nullopt, host_name()));
        std::vector<InputDevice> out;
        for (auto& d : *all) out.push_back(std::move(d.device));
        return out;
    }

    // Resolves a device in one of two ways, then reads its preferred configuration. A given id
    // must match a listed device, with no fallback to the default one; without an id the host's
    // default input is used, even if the listing does not contain it.
    std::expected<std::unique_ptr<PreparedStream>, BackendError> open_stream(const std::optional<std::string>& id) override {
        const auto t0 = std::chrono::steady_clock::now();
        audio::AudioDeviceId host_id = 0;
        std::optional<InputDevice> device;
        if (id) {
            auto all = enumerate_input_devices(*host_, true);
            if (!all) return std::unexpected(capture::backend_error_from(all.error(), std::nullopt, host_name()));
            for (auto& d : *all)
                if (d.device.id == *id) {
                    // Two ids are in play: the string id is what callers pass in, while host_id is
                    // what the host's own calls take. Both have to come from the same list entry.
                    host_id = d.host_id;
                    device = std::move(d.device);
                    break;
                }
            if (!device)
                return std::unexpected(BackendError{"No input device with ID " + *id, capture::BackendErrorClass::Unavailable});
        } else {
            auto def = host_->default_input();
            if (!def) return std::unexpected(BackendError{"No input device found", capture::BackendErrorClass::Unavailable});
            host_id = *def;
            // The uid decides how the default device is described. With one, the full listing is
            // searched for the same host_id; without one, the search is skipped and the record is
            // built below.
            auto uid = host_->device_uid(host_id);
            if (uid) {
                auto all = enumerate_input_devices(*host_, true);
                // A failed listing is not an error on this path; device stays empty and the
                // fallback record takes over.
                if (all)
                    for (auto& d : *all)
                        if (d.host_id == host_id) device = std::move(d.device);
            }
            if (!device) {
                // Not in the list: a record of the same form, built for it.
                InputDevice d;
                auto listed = host_->list_devices();
                std::optional<std::string> name;
                if (listed)
                    for (const auto& x : *listed)
                        if (x.id == host_id) name = x.name;
                d.name = name.value_or("Unknown");
                // With prefix "p" and uid "u1" the id is "p:u1". Without a uid, a nameless device
                // becomes "Unknown#0", marked as not stable.
                d.id = uid ? std::string(host_->id_prefix()) + ":" + *uid : d.name + "#0";
                d.id_is_stable = uid.has_value();
                d.backend = host_->display_name();
                d.is_default = true;
                device = std::move(d);
            }
        }
        platform::log::debug(kTarget, "resolve_device={}", ms(std::chrono::steady_clock::now() - t0));
        const auto t1 = std::chrono::steady_clock::now();
        // Asked for here even though the listing may have queried it already, since the listing
        // keeps just the channel count and not the rate or sample format.
        auto cfg = host_->default_config(host_id, audio::Scope::Input);
        if (!cfg) return std::unexpected(capture::backend_error_from(cfg.error(), "Failed to fetch preferred config", host_name()));
        platform::log::debug(kTarget, "fetch_config={}", ms(std::chrono::steady_clock::now() - t1));
        auto type = recorder_type(cfg->sample_format);
        if (!type)
            return std::unexpected(BackendError{
                "Unsupported sample format: " + std::string(audio::format_info(cfg->sample_format).name),
                capture::BackendErrorClass::UnsupportedConfig});
        // Both branches above either filled device or returned, so there is a value to move out.
        return std::make_unique<HostPreparedStream>(host_, host_id, std::move(*device),
                                                    PreparedFormat{cfg->sample_rate, cfg->channels, *type});
    }

    std::uint8_t permission_status() override {
        switch (host_->microphone_permission()) {
            case audio::Permission::Granted: return kGranted;
            case audio::Permission::Denied: return kDenied;
            case audio::Permission::NotDetermined: return kNotDetermined;
            // Permission values without a case of their own are reported as unknown rather than as
            // denied.
            default: return kUnknown;
        }
    }
    bool permission_gate() override { return true; }
    std::string host_name() const override { return std::string(host_->name()); }

private:
    std::shared_ptr<audio::Host> host_;
};

}  // namespace

// Builds the recorder's view of the host's devices. Names, ids and the default flag are worked out
// here, and open_stream() matches ids against this same output, so a change to the id format
// changes which ids it accepts.
std::expected<std::vector<ListedDevice>, audio::DeviceError> enumerate_input_devices(audio::Host& host,
                                                                                   bool with_configs) {
    // The default device is recognised by uid, not by host id. If the host has no default input or
    // gives no uid for it, no entry is marked as default.
    std::optional<std::string> default_uid;
    if (auto def = host.default_input()) {
        if (auto uid = host.device_uid(*def)) default_uid = *uid;
    }
    auto all = host.list_devices();
    if (!all) return std::unexpected(all.error());
    std::vector<ListedDevice> out;
    std::map<std::string, std::uint32_t> seen;
    for (const auto& d : *all) {
        // Skipped before the name is counted, so a device without input does not use up an
        // occurrence number.
        if (!host.supports_input(d.id)) continue;
        ListedDevice e;
        e.host_id = d.id;
        InputDevice& x = e.device;
        x.name = d.name.value_or("Unknown");
        // Counts earlier inputs of the same name: two devices called "USB Mic" get 0 and 1. The
        // count goes up for devices with a uid too.
        x.occurrence = seen[x.name]++;
        x.backend = host.display_name();
        x.id_is_stable = d.uid.has_value();
        // Without a uid the id is the name plus its occurrence, such as "USB Mic#1". It depends on
        // the listing order, so it can move to another device when one is unplugged; id_is_stable
        // is false for such ids.
        x.id = d.uid ? std::string(host.id_prefix()) + ":" + *d.uid : x.name + "#" + std::to_string(x.occurrence);
        x.is_default = d.uid && default_uid && *d.uid == *default_uid;
        x.is_monitor = d.monitor;
        // A device whose configuration cannot be read is still listed; its channel count is just
        // left unset here.
        if (with_configs)
            if (auto cfg = host.default_config(d.id, audio::Scope::Input)) x.channels = cfg->channels;
        out.push_back(std::move(e));
    }
    return out;
}

std::shared_ptr<CaptureBackend> make_host_backend(std::shared_ptr<audio::Host> host) {
    return std::make_shared<HostBackend>(std::move(host));
}

}  // namespace orvik_recorder::backend
