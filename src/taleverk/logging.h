#pragma once
// The engine's log lines, forwarded into the program's log under the target
// "taleverk". Installed with taleverk_log_set by whoever registers the
// engine's backends.
#include <cstdint>
#include <string>

namespace taleverk::logging {

// Engine levels 1 info, 2 warn, 3 error, 4 debug, 5 continuation (info);
// others are dropped, as is a null text. Trailing line feeds are removed.
void log_callback(std::int32_t level, const char* text, void* user_data);

// The last error line the engine logged on the calling thread (whatever
// the log's level), and its reset: the engine says why a call failed only
// in its log, so a caller that got a failure status reads it here.
std::string last_error_line();
void clear_last_error_line();

}  // namespace taleverk::logging
