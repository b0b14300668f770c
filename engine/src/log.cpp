/*
 * Turns printf-style messages and ggml's own log text into lines of at most 1023 bytes and sends
 * each through deliver, which picks the sink from one atomic pointer. Null there means no callback
 * was ever set, the silent function means a caller passed null, and other values are called with
 * the stored user data. taleverk_log_set stores the user data, then publishes the callback, then
 * routes ggml's logger into the same path.
 */
#include "log.h"

#include <ggml.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tvk {
namespace {

void silent_callback(int32_t, const char*, void*) {}

std::atomic<taleverk_log_callback> g_callback{nullptr};
// Not atomic itself: the release store of g_callback that follows its write makes it visible to a
// thread whose acquire load sees that callback.
void* g_user_data = nullptr;

void deliver(int32_t level, const char* line, bool stderr_allowed) {
    taleverk_log_callback cb = g_callback.load(std::memory_order_acquire);
    if (cb == nullptr) {
        if (stderr_allowed) std::fprintf(stderr, "%s\n", line);
        return;
    }
    if (cb == &silent_callback) return;
    // An exception stops here instead of unwinding into the code that logged; the line then goes
    // to standard error even when stderr_allowed is false.
    try {
        cb(level, line, g_user_data);
    } catch (...) {
        std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", line);
    }
}

void vdeliver(int32_t level, bool stderr_allowed, const char* fmt, va_list ap) {
    char line[1024];
    std::vsnprintf(line, sizeof line, fmt, ap);
    deliver(level, line, stderr_allowed);
}

}  // namespace

int32_t engine_level_of_ggml(int level) {
    switch (level) {
        case GGML_LOG_LEVEL_NONE: return 0;
        case GGML_LOG_LEVEL_DEBUG: return TALEVERK_LOG_DEBUG;
        case GGML_LOG_LEVEL_INFO: return TALEVERK_LOG_INFO;
        case GGML_LOG_LEVEL_WARN: return TALEVERK_LOG_WARN;
        case GGML_LOG_LEVEL_ERROR: return TALEVERK_LOG_ERROR;
        case GGML_LOG_LEVEL_CONT: return TALEVERK_LOG_CONT;
        default: return TALEVERK_LOG_INFO;
    }
}

namespace {

void ggml_bridge(ggml_log_level level, const char* text, void*) {
    if (text == nullptr) return;
    char line[1024];
    std::snprintf(line, sizeof line, "%s", text);
    size_t n = std::strlen(line);
    // One trailing newline is dropped because deliver's standard error path adds its own; text cut
    // at 1023 bytes has already lost its newline.
    if (n > 0 && line[n - 1] == '\n') line[n - 1] = '\0';
    deliver(engine_level_of_ggml(level), line, true);
}

}  // namespace

void log(int32_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdeliver(level, true, fmt, ap);
    va_end(ap);
}

void log_to_callback_only(int32_t level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vdeliver(level, false, fmt, ap);
    va_end(ap);
}

bool caller_log_callback_installed() {
    taleverk_log_callback cb = g_callback.load(std::memory_order_acquire);
    return cb != nullptr && cb != &silent_callback;
}

}  // namespace tvk

extern "C" void taleverk_log_set(taleverk_log_callback callback, void* user_data) {
    tvk::g_user_data = user_data;
    tvk::g_callback.store(callback != nullptr ? callback : &tvk::silent_callback, std::memory_order_release);
    ggml_log_set(&tvk::ggml_bridge, nullptr);
}
