#include "platform/base/log.h"

#include <atomic>

namespace platform::log {
namespace {
std::atomic<Sink> g_sink{nullptr};
std::atomic<MaxLevelSource> g_max_source{nullptr};
// 0 off, then error (1) to trace (5).
std::atomic<int> g_max{5};

int rank(Level l) {
    switch (l) {
        case Level::error: return 1;
        case Level::warn: return 2;
        case Level::info: return 3;
        case Level::debug: return 4;
        case Level::trace: return 5;
    }
    return 5;
}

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

void set_max_level_source(MaxLevelSource source) { g_max_source.store(source); }

void set_max_level(std::optional<Level> level) { g_max.store(level ? rank(*level) : 0); }

std::optional<Level> max_level() {
    if (MaxLevelSource s = g_max_source.load()) return s();
    static constexpr Level by_rank[] = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
    const int r = g_max.load();
    if (r <= 0) return std::nullopt;
    return by_rank[r - 1];
}

bool enabled(Level level) {
    const auto max = max_level();
    return max && rank(level) <= rank(*max);
}

std::string_view level_name(std::optional<Level> level) {
    if (!level) return "OFF";
    switch (*level) {
        case Level::error: return "ERROR";
        case Level::warn: return "WARN";
        case Level::info: return "INFO";
        case Level::debug: return "DEBUG";
        case Level::trace: return "TRACE";
    }
    return "OFF";
}

void ensure_started() { spdlog::default_logger_raw(); }

void write(Level level, std::string_view target, std::string_view text) {
    if (Sink s = g_sink.load()) {
        s(level, target, text);
        return;
    }
    spdlog::log(to_spdlog(level), "[{}] {}", target, text);
}

}  // namespace platform::log
