#pragma once
// A process's or a thread's line in /proc.
#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The fields of the stat file at `path` (/proc/PID/stat,
// /proc/PID/task/TID/stat) after the command name, from the state on
// ("S 1 1 ..."); none when it cannot be read. The name, in parentheses, may
// hold spaces and parentheses of its own.
std::optional<std::string> stat_fields(const std::string& path);

// Whether the process group still has a member that is not a zombie (an
// orphan's zombie waits for init to reap it, and no signal reaches it).
bool process_group_runs(pid_t group);

}  // namespace platform
