/*
 * Formats each message into a local buffer and passes it to one process-wide sink, held in an
 * atomic so it can be swapped during logging.
 */
#include "blocks/block_log.h"

#include <atomic>
#include <cstdio>

namespace tvk::blocks {
namespace {
std::atomic<LogSink> g_sink{nullptr};
}

LogSink set_log_sink(LogSink sink) { return g_sink.exchange(sink); }

void log(int level, const char* fmt, ...) {
    // Longer text is cut to 1023 characters.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (LogSink sink = g_sink.load()) {
        sink(level, buf);
    } else {
        std::fprintf(stderr, "%s\n", buf);
    }
}

}  // namespace tvk::blocks
