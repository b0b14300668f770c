#pragma once
// Where the shared blocks send their log lines until they are wired to the
// engine's log callback: levels as the engine's (1 information, 2 warning,
// 3 error, 4 debug). Without a sink lines go to standard error.
#include <cstdarg>

namespace tvk::blocks {

using LogSink = void (*)(int level, const char* text);
// Installs the sink (null restores standard error); returns the previous one.
LogSink set_log_sink(LogSink sink);
void log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

inline constexpr int kLogWarning = 2;
inline constexpr int kLogError = 3;

}  // namespace tvk::blocks
