#pragma once
// The engine's one road for log lines: a process-wide callback (atomic),
// standard error before any callback is set, silence after a null one.
#include <cstdint>

#include "taleverk.h"

namespace tvk {

// Formats (printf rules, cut at 1023 bytes) and delivers one line.
void log(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Delivers only to a caller's callback; never to standard error.
void log_to_callback_only(int32_t level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs fmt at error level and answers st.
template <class... A>
taleverk_status fail(taleverk_status st, const char* fmt, A... args) {
    log(TALEVERK_LOG_ERROR, fmt, args...);
    return st;
}
inline taleverk_status fail(taleverk_status st, const char* msg) {
    log(TALEVERK_LOG_ERROR, "%s", msg);
    return st;
}

// ggml's log level as an engine level (unknown levels become information).
int32_t engine_level_of_ggml(int level);

// True when a caller's callback (not the silent one) is installed.
bool caller_log_callback_installed();

}  // namespace tvk
