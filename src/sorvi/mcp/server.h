#pragma once
// The read-only context server on standard input and output.
#include <filesystem>
#include <optional>

namespace sorvi::mcp::server {

// Serves until standard input closes; returns the process exit status.
int run(const std::optional<std::filesystem::path>& data_dir);

}  // namespace sorvi::mcp::server
