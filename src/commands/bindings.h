#pragma once
// The page's typed command bindings, generated from the catalogue: an ES
// module with one exported function per command (its lowerCamelCase name,
// the arguments in catalogue order, sent under their camelCase keys through
// the shell's IPC client) and a TypeScript declaration file with a type per
// named type and each function's success and rejection types.
#include <string>
#include <vector>

#include "commands/catalogue.h"

namespace commands {

std::string bindings_module(const std::vector<CommandDescription>& commands);
std::string bindings_declarations(const std::vector<CommandDescription>& commands,
                                  const command_frame::TypeRegistry& registry);
// A description as a TypeScript type.
std::string ts_type(const command_frame::TypeDescription& t);

}  // namespace commands
