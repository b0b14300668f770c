/*
 * Finds the resource folder from the executable's path alone, not the working directory.
 */
#include "app_facts/resources.h"

#include "platform/system/process.h"

namespace app {

std::filesystem::path resource_dir_for(const std::filesystem::path& exe) {
    const auto dir = exe.parent_path();
    std::error_code ec;
    // The error_code overload makes a failed check count as false instead of throwing;
    // /opt/x/bin/app gives /opt/x/resources.
    if (dir.filename() == "bin" && std::filesystem::is_directory(dir.parent_path() / "resources", ec))
        return dir.parent_path() / "resources";
    return dir / "resources";
}

std::filesystem::path resource_dir() {
    auto exe = platform::system::current_executable();
    return exe ? resource_dir_for(*exe) : std::filesystem::path();
}

}  // namespace app
