#pragma once
// Logging with a target per record (the module path, such as
// "orvik_app_lib::managers::audio"). Records go to spdlog's default logger;
// the application's logging set-up decides the sinks and filters.
#include <spdlog/spdlog.h>

#include <optional>
#include <string_view>

namespace platform::log {

enum class Level { trace, debug, info, warn, error };

// Hook for the logging set-up: when set, every record goes through it
// instead of straight to spdlog (for per-target filters and page sinks).
using Sink = void (*)(Level, std::string_view target, std::string_view text);
void set_sink(Sink sink);
spdlog::level::level_enum to_spdlog(Level level);
void write(Level level, std::string_view target, std::string_view text);
// The most detailed level some destination may take (absent: none takes
// anything). Code that makes costly records, or tells a child process how
// much to log, asks it first. It comes from the source the logging set-up
// installs, else from the value last set (trace by default).
using MaxLevelSource = std::optional<Level> (*)();
void set_max_level_source(MaxLevelSource source);
void set_max_level(std::optional<Level> level);
std::optional<Level> max_level();
// True when `level` is at or above the maximum level's severity.
bool enabled(Level level);
// "TRACE", "DEBUG", "INFO", "WARN", "ERROR"; "OFF" for absent.
std::string_view level_name(std::optional<Level> level);

// Builds spdlog's logger now. An object of static lifetime that may log while
// the process ends calls it before it is made, so the logger outlives it.
void ensure_started();

template <class... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(level, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { at(Level::error, t, f, std::forward<A>(a)...); }

}  // namespace platform::log
