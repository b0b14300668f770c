/*
 * Writes the accelerator answer as JSON with its keys in a fixed order, each device going through
 * the first overload.
 */
#include "managers/transcription/accelerators.h"

#include <nlohmann/json.hpp>

namespace managers::transcription {

void to_json(nlohmann::ordered_json& j, const GpuDeviceOption& d) {
    j = nlohmann::ordered_json{{"id", d.id}, {"name", d.name}, {"total_vram_mb", d.total_vram_mb}};
}

void to_json(nlohmann::ordered_json& j, const AvailableAccelerators& a) {
    j = nlohmann::ordered_json::object();
    j["transcribe"] = a.transcribe;
    // Set before the loop so that no devices gives [] and not a missing key.
    j["gpu_devices"] = nlohmann::ordered_json::array();
    for (const auto& d : a.gpu_devices) j["gpu_devices"].push_back(d);
}

}  // namespace managers::transcription
