#pragma once
// A process's or a thread's line in /proc.
#include <optional>
#include <string>

namespace platform {

// The fields of the stat file at `path` (/proc/PID/stat,
// /proc/PID/task/TID/stat) after the command name, from the state on
// ("S 1 1 ..."); none when it cannot be read. The name, in parentheses, may
// hold spaces and parentheses of its own.
std::optional<std::string> stat_fields(const std::string& path);

}  // namespace platform
