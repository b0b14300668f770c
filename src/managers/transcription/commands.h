#pragma once
// What the command layer calls of the transcription manager: the handler of
// get_available_accelerators, and the manager as the model commands see it.
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/models.h"
#include "managers/transcription/transcription_manager.h"

namespace managers::transcription {

// Runs available_accelerators on the blocking pool and waits; an escaping
// failure gives "get_available_accelerators panicked".
std::expected<nlohmann::ordered_json, std::string> get_available_accelerators(std::shared_ptr<TranscriptionManager> manager);

// The model commands' view of the manager.
std::shared_ptr<commands::models::TranscriptionManagerOps> model_command_ops(std::shared_ptr<TranscriptionManager> manager);

}  // namespace managers::transcription
