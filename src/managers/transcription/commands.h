#pragma once
// What the command layers call of the transcription manager: the device
// list as the input layer sees it (get_available_accelerators), and the
// manager as the model commands see it.
#include <expected>
#include <memory>
#include <string>

#include "managers/model/commands.h"
#include "input/ports.h"
#include "managers/transcription/transcription_manager.h"

namespace managers::transcription {

// The input layer's view of the manager's devices (available_accelerators).
std::shared_ptr<input::ComputeDevices> compute_devices(std::shared_ptr<TranscriptionManager> manager);

// The model commands' view of the manager.
std::shared_ptr<commands::models::TranscriptionManagerOps> model_command_ops(std::shared_ptr<TranscriptionManager> manager);

}  // namespace managers::transcription
