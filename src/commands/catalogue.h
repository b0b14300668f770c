#pragma once
// The command catalogue: one description per command of the handler's
// table (name, task flag, the page's arguments, result, documentation) and,
// in a TypeRegistry, every named type those reach. Built once at start from
// the table itself, so names, flags and arguments cannot drift from what
// the handler decodes; the page's typed bindings are generated from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_frame/type_registry.h"

namespace commands {

struct ArgumentDescription {
    std::string name;  // snake_case; the page sends its lowerCamelCase form
    command_frame::TypeDescription type;
};

struct ResultDescription {
    enum class Kind { none, value, fallible };
    Kind kind = Kind::none;
    std::optional<command_frame::TypeDescription> value;  // the value, or the success of a fallible result
    std::optional<command_frame::TypeDescription> error;  // fallible only
};

struct CommandDescription {
    std::string name;
    bool asynchronous = false;
    std::vector<ArgumentDescription> arguments;
    ResultDescription result;
    std::string documentation;
    std::optional<std::string> deprecated;
};

// Builds the descriptions of the 240 commands in the table's order and
// leaves every named type they reach in `registry`.
std::vector<CommandDescription> command_catalogue(command_frame::TypeRegistry& registry);

// "provider_id" for the key "providerId", and back.
std::string snake_case(std::string_view camel);
std::string camel_case(std::string_view snake);

// The catalogue as JSON: {"commands": [...], "types": [...], "order": [...]}
// (the form the golden file and the bindings generator read).
nlohmann::ordered_json to_json(const std::vector<CommandDescription>& commands);
nlohmann::ordered_json catalogue_json(const std::vector<CommandDescription>& commands,
                                      const command_frame::TypeRegistry& registry, bool locations = false);

}  // namespace commands
