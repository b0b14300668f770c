#pragma once
// The folder "mcp" of the data folder, which holds the context server's
// private files ("tilgang.json", "synk.json", "team.json").
#include <filesystem>

namespace sorvi::mcp {

std::filesystem::path mcp_dir(const std::filesystem::path& data);
// Creates the folder (and parents) at 0700 and, unless it is a symbolic link
// or already 0700, gives it that mode (a failure is logged as a warning).
// A failure to create is not reported: the write into it then fails.
void ensure_mcp_dir(const std::filesystem::path& data);

}  // namespace sorvi::mcp
