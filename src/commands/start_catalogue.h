#pragma once
// The command catalogue as the start builds it: once, before the shell.
#include <chrono>
#include <vector>

#include "command_frame/type_registry.h"
#include "commands/catalogue.h"

namespace app {

struct BuiltCatalogue {
    command_frame::TypeRegistry registry;
    std::vector<commands::CommandDescription> commands;
    std::chrono::microseconds took{0};
};

// Builds the catalogue into a fresh registry and logs how long it took.
BuiltCatalogue build_catalogue();

}  // namespace app
