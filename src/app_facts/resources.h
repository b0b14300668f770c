#pragma once
// The application's resource folder ($RESOURCE): "resources" of the install
// folder (bin/, lib/, resources/, VERSION) when the program runs from one,
// otherwise the build's copy beside the executable. Files the application
// ships sit under its "resources/" subfolder.
#include <filesystem>

namespace app {

std::filesystem::path resource_dir_for(const std::filesystem::path& exe);
std::filesystem::path resource_dir();

}  // namespace app
