#pragma once
// Logging with a target per record (the module path, such as
// "orvik_app_lib::managers::audio"). Records go to spdlog's default logger;
// the application's logging set-up decides the sinks and filters.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <optional>
#include <string>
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

// An outside value (a page's argument, a file's field, a name from the
// environment) as a record shows it: in single quotes, with its quotes,
// backslashes and control characters escaped (\n, \t, \', \\, \u{1b};
// the line separators and the bidirectional controls too), each byte that
// is no UTF-8 as \xNN, and at most `limit` characters of it: a longer value
// is cut, with "…" and its length in bytes after the quote. So no value can
// end a record's line or take up the log.
inline constexpr std::size_t kQuotedLimit = 120;
std::string quoted(std::string_view value, std::size_t limit = kQuotedLimit);

// A record's text as its one line: every control character and line
// separator escaped as quoted() does (quotes and backslashes stay as they
// are), and at most `limit` bytes of it, a longer text cut with "…" and its
// length in bytes. The logging set-up writes each record through it.
inline constexpr std::size_t kRecordLimit = 16 * 1024;
std::string one_line(std::string_view text, std::size_t limit = kRecordLimit);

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
