#include "platform/base/log.h"

#include <atomic>

namespace platform::log {
namespace {
std::atomic<Sink> g_sink{nullptr};

}  // namespace

spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

void set_sink(Sink sink) { g_sink.store(sink); }

void write(Level level, std::string_view target, std::string_view text) {
    if (Sink s = g_sink.load()) {
        s(level, target, text);
        return;
    }
    spdlog::log(to_spdlog(level), "[{}] {}", target, text);
}

}  // namespace platform::log
