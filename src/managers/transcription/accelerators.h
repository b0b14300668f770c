#pragma once
// The answer of get_available_accelerators: the accelerator choices the
// settings page offers and the GPU devices the engine sees. The manager
// builds it; the command layer writes it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace managers::transcription {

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

}  // namespace managers::transcription
