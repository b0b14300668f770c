/*
 * Sends log lines to one installed sink, or to spdlog's default logger while none is set, and
 * answers which levels are enabled. The sink, the level source and the stored maximum are separate
 * atomics, so each can change while other threads log, but two changes are not seen as one step.
 * write() does not look at the maximum: a caller that wants filtering asks enabled() first. The
 * rest decodes text as UTF-8 and escapes what could break or reorder a line, for quoted() and
 * one_line().
 */
#include "platform/base/log.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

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
    // Reached only by a value outside the enumerators, which ranks as the most verbose.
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
    // An installed source wins: while one is set, the number stored by set_max_level is not read.
    if (MaxLevelSource s = g_max_source.load()) return s();
    static constexpr Level by_rank[] = {Level::error, Level::warn, Level::info, Level::debug, Level::trace};
    const int r = g_max.load();
    if (r <= 0) return std::nullopt;
    // Ranks start at 1 and indexes at 0: a stored 3 gives by_rank[2], which is info.
    return by_rank[r - 1];
}

bool enabled(Level level) {
    const auto max = max_level();
    // With a maximum of warn (2), error (1) passes and info (3) does not; with no maximum nothing
    // passes.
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

namespace {

// The code point at `i` and its length; none for a byte that begins no
// well-formed UTF-8 sequence.
struct Decoded {
    char32_t cp = 0;
    // A failed decode keeps length 1, so escaped() steps over one byte and tries again at the
    // next.
    std::size_t len = 1;
    bool ok = false;
};
Decoded decode(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return {c, 1, true};
    std::size_t n = 0;
    char32_t cp = 0, least = 0;
    // The lead byte gives the length and the first bits; `least` is the smallest code point that
    // needs that length.
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, least = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, least = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, least = 0x10000;
    else return {};
    // A sequence cut off by the end of the text is malformed; this also keeps the reads below in
    // bounds.
    if (i + n > s.size()) return {};
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range: C0 AF decodes to 0x2F,
    // below the least of 0x80.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, n, true};
}

// Characters a viewer may take as the end of a line, or that reorder the text around them.
bool control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

// Appends the escape of a control character.
void escape(std::string& out, char32_t c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c)); return;
    }
}

// Appends the escaped text: `quoting` escapes quotes and backslashes too and
// bytes that are no UTF-8. Stops after `limit` characters (quoting) or once
// the output passes `limit` bytes; whether all of it went.
bool escaped(std::string& out, std::string_view s, std::size_t limit, bool quoting) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size();) {
        // Tested before each character, so a text of exactly `limit` characters still counts as
        // whole when quoting. In the other mode the last character or escape may carry the output
        // past the limit.
        if (quoting ? chars == limit : out.size() >= limit) return false;
        const Decoded d = decode(s, i);
        if (!d.ok) {
            if (quoting) out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            else out += s[i];
        } else if (control(d.cp)) {
            escape(out, d.cp);
        } else if (quoting && (d.cp == '\'' || d.cp == '\\')) {
            out += '\\';
            out += static_cast<char>(d.cp);
        } else {
            out.append(s.substr(i, d.len));
        }
        i += d.len;
        ++chars;
    }
    return true;
}

}  // namespace

std::string quoted(std::string_view value, std::size_t limit) {
    std::string out = "'";
    const bool whole = escaped(out, value, limit, true);
    // The count is the size of the whole value in bytes, not of the part left out.
    out += whole ? "'" : fmt::format("'… ({} bytes)", value.size());
    return out;
}

std::string one_line(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit) + 8);
    if (!escaped(out, text, limit, false)) out += fmt::format("… ({} bytes)", text.size());
    return out;
}

void ensure_started() { spdlog::default_logger_raw(); }

void write(Level level, std::string_view target, std::string_view text) {
    // Loaded once, so a sink cleared by another thread cannot turn null between the test and the
    // call.
    if (Sink s = g_sink.load()) {
        s(level, target, text);
        return;
    }
    // The text is an argument and not the format string, so braces in it print as they are.
    spdlog::log(to_spdlog(level), "[{}] {}", target, text);
}

}  // namespace platform::log
