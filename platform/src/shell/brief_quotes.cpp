/*
 * Finds the long strings in a call's arguments and cuts their quotations inside an error value.
 * long_texts walks the arguments once and returns owned copies, longest first; shorten_quotes then
 * walks the error and passes each string value through shorten_text, which handles every long text
 * in turn before the overall byte cap. Both walks stop at kJsonDepthLimit, and nothing is shared
 * between calls.
 */
#include "brief_quotes.h"

#include <string.h>

#include <algorithm>

#include "platform/base/json_depth.h"

namespace platform::shell {

namespace {

constexpr std::size_t kMostTexts = 32;
constexpr std::string_view kEllipsis = "…";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Whether the text has more than n characters.
bool longer_than(std::string_view text, std::size_t n) { return utf8_prefix(text, n).size() < text.size(); }

// The dump's own quotes are stripped, leaving the text as it would stand inside a JSON string.
// Non-ASCII stays unescaped, and invalid UTF-8 is replaced rather than making dump throw.
std::string escaped(std::string_view text) {
    const std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

void collect(const nlohmann::json& v, std::vector<std::string>& out, std::size_t depth) {
    if (depth > kJsonDepthLimit) return;
    if (v.is_string()) {
        if (const auto& s = v.get_ref<const std::string&>(); longer_than(s, kQuotedCharacters)) out.push_back(s);
    } else if (v.is_object()) {
        for (const auto& [k, item] : v.items()) {
            if (longer_than(k, kQuotedCharacters)) out.push_back(k);
            collect(item, out, depth + 1);
        }
    } else if (v.is_array()) {
        for (const auto& item : v) collect(item, out, depth + 1);
    }
}

// Replaces each run of `text` that begins as `form` does for at least
// `needle` (the form of the value's first kQuotedCharacters + 1 characters)
// by `head` (that of its first kQuotedCharacters) and "…".
void shorten(std::string& text, std::string_view form, std::string_view needle, std::string_view head) {
    std::size_t from = 0;
    while (from + needle.size() <= text.size()) {
        const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
        if (!hit) return;
        const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::size_t run = needle.size();
        while (run < form.size() && at + run < text.size() && text[at + run] == form[run]) ++run;
        // The run ends where a character of the form ends.
        while (run < form.size() && continuation(form[run])) --run;
        text.replace(at, run, std::string(head) + std::string(kEllipsis));
        // Resuming past the inserted "…" keeps the search from matching its own output, so the
        // loop ends.
        from = at + head.size() + kEllipsis.size();
    }
}

std::string shorten_text(std::string text, const std::vector<std::string>& long_texts) {
    for (const auto& t : long_texts) {
        // 257 characters need at least 257 bytes, so a text this short can hold no needle.
        if (text.size() <= kQuotedCharacters) break;
        const std::string_view needle = utf8_prefix(t, kQuotedCharacters + 1);
        const std::string_view head = utf8_prefix(t, kQuotedCharacters);
        shorten(text, t, needle, head);
        // The escaped form is searched only where escaping changes something, such as a newline or
        // a quote.
        if (const std::string e = escaped(t); e != t) shorten(text, e, escaped(needle), escaped(head));
    }
    if (text.size() > kLongestRefusal) {
        // If a four-byte character starts at byte 4094, text[4096] is a continuation byte, so end
        // steps back to 4094. The "…" comes on top of the limit.
        std::size_t end = kLongestRefusal;
        while (end > 0 && continuation(text[end])) --end;
        text.resize(end);
        text += kEllipsis;
    }
    return text;
}

nlohmann::json shorten_in(nlohmann::json v, const std::vector<std::string>& long_texts, std::size_t depth) {
    if (v.is_string()) return shorten_text(v.get<std::string>(), long_texts);
    if (depth > kJsonDepthLimit || !v.is_structured()) return v;
    // For an object this visits the values only; its keys stay as they are.
    for (auto& item : v) item = shorten_in(std::move(item), long_texts, depth + 1);
    return v;
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t at = 0, seen = 0;
    while (at < text.size()) {
        // Stops at the lead byte of character n + 1: for "aéb" and n = 2 that is byte 3, giving
        // "aé". The result views the caller's buffer.
        if (!continuation(text[at]) && seen++ == n) break;
        ++at;
    }
    return text.substr(0, at);
}

std::vector<std::string> long_texts(const nlohmann::json& args) {
    std::vector<std::string> out;
    collect(args, out, 0);
    std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    // Cutting after the sort drops the shortest texts.
    if (out.size() > kMostTexts) out.resize(kMostTexts);
    return out;
}

nlohmann::json shorten_quotes(nlohmann::json error, const std::vector<std::string>& long_texts) {
    return shorten_in(std::move(error), long_texts, 0);
}

}  // namespace platform::shell
