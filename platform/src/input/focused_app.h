#pragma once
// What the desktops share in naming the focused application.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/input/desktop.h"

namespace platform::input {

// The file name of the program process `pid` runs, lower-case; none when it
// cannot be read.
std::optional<std::string> program_name(std::int32_t pid);
// What the main thread of process `pid` is doing, from /proc; none when
// the process is gone or cannot be read.
std::optional<ThreadActivity> main_thread_activity(std::int32_t pid);

// Adds a name or a process once; names are kept lower-case.
void add_name(FocusedApp& app, std::string name);
void add_pid(FocusedApp& app, std::int32_t pid);
// Adds the program name of each process.
void add_program_names(FocusedApp& app);

}  // namespace platform::input
