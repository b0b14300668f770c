#pragma once
// The shell's per-user folders of the application.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system/environment.h"

namespace platform::shell {

// The per-user application data folder: `$XDG_DATA_HOME` (when absolute) or
// `~/.local/share`, joined with the application identifier. An error when
// neither variable gives a folder.
std::expected<std::filesystem::path, std::string> app_data_dir(const system::Environment& env,
                                                               std::string_view identifier);

// The application's log folder: "logs" inside its data folder.
std::expected<std::filesystem::path, std::string> app_log_dir(const system::Environment& env,
                                                              std::string_view identifier);

}  // namespace platform::shell
