#pragma once
// The answer of get_available_accelerators: the accelerator choices the
// settings page offers and the GPU devices the engine sees. The manager
// builds it; the command layer writes it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace managers::transcription {

struct GpuDeviceOption {
    std::string id;
    std::string name;
    std::uint64_t total_vram_mb = 0;
    bool operator==(const GpuDeviceOption&) const = default;
};

// The choices offer the GPU only where the engine sees one: a build or a
// machine with the processor alone offers "auto" and "cpu".
struct AvailableAccelerators {
    std::vector<std::string> transcribe{"auto", "cpu"};
    std::vector<GpuDeviceOption> gpu_devices;
    bool operator==(const AvailableAccelerators&) const = default;
};

void to_json(nlohmann::ordered_json& j, const GpuDeviceOption& d);
void to_json(nlohmann::ordered_json& j, const AvailableAccelerators& a);

}  // namespace managers::transcription
