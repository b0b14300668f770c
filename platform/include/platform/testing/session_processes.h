#pragma once
// For tests: the end of a private desktop session. What the session's
// programs left running goes with it: a daemon they started in a session of
// its own (lxpanel's menu-cached) outlives them and writes into the
// session's folders long after the test has removed them.
#include <chrono>
#include <filesystem>

namespace platform::testing {

// Ends every process (but this one) that started with `runtime_dir` as its
// XDG_RUNTIME_DIR: SIGTERM, SIGKILL to what still runs after `grace`, and
// waits for each (at most `grace` again). Each is signalled through a pidfd
// taken while its environment still named the folder, so no signal reaches
// a process that took a pid after it.
void end_session_processes(const std::filesystem::path& runtime_dir, std::chrono::milliseconds grace);

}  // namespace platform::testing
