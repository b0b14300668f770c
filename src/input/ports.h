#pragma once
// What the input layer asks of two managers that other subsystems own. The
// application run keeps an adapter of each in the managed state, under these
// types, once the manager exists; tests keep doubles there.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/enums.h"

namespace input {

// The audio recording manager.
class AudioRecording {
public:
    virtual ~AudioRecording() = default;
    // True while a recording is in progress.
    virtual bool is_recording() const = 0;
    // Installs another voice-activity detector (reopening an open
    // microphone stream); fails while recording. Blocks: call it on the
    // blocking pool.
    virtual std::expected<void, std::string> set_vad_backend(settings::VadBackend backend) = 0;
};

struct GpuDeviceOption {
    std::string id;
    std::string name;
    std::uint64_t total_vram_mb = 0;
    bool operator==(const GpuDeviceOption&) const = default;
};

struct AvailableAccelerators {
    std::vector<std::string> transcribe{"auto", "cpu", "gpu"};
    std::vector<GpuDeviceOption> gpu_devices;
    bool operator==(const AvailableAccelerators&) const = default;
};

inline void to_json(nlohmann::ordered_json& j, const GpuDeviceOption& d) {
    j = nlohmann::ordered_json{{"id", d.id}, {"name", d.name}, {"total_vram_mb", d.total_vram_mb}};
}
inline void to_json(nlohmann::ordered_json& j, const AvailableAccelerators& a) {
    j = nlohmann::ordered_json::object();
    j["transcribe"] = a.transcribe;
    j["gpu_devices"] = nlohmann::ordered_json::array();
    for (const auto& d : a.gpu_devices) j["gpu_devices"].push_back(d);
}

// The transcription manager.
class ComputeDevices {
public:
    virtual ~ComputeDevices() = default;
    // The accelerator choices and devices (an empty device list when the
    // listing fails). Blocks while a short-lived engine worker answers.
    virtual AvailableAccelerators list_compute_devices() = 0;
};

}  // namespace input
