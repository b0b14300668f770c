#pragma once
// The page commands of the input and paste layer, by name, as plain
// functions over the application handle: JSON arguments with camelCase
// names in, the JSON result or the error text out. The command dispatch
// registers them; the window label is the calling window's.
#include <expected>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "input/app.h"

namespace commands {

using InputCommand = std::function<std::expected<nlohmann::json, std::string>(
    input::App& app, const nlohmann::json& args, const std::string& window_label)>;

const std::map<std::string, InputCommand>& input_commands();

}  // namespace commands
