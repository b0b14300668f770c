#include "audio_toolkit/text.h"

#include <fmt/format.h>

#include "sorvi_text/unicode.h"

namespace audio_toolkit::text {
namespace {

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ascii_alnum_only(std::string_view s) {
    for (char c : s)
        if (!ascii_alnum(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string filler_source(std::string_view word) {
    return fmt::format("(?i)\\b{}\\b[,.]?", sorvi_text::escape_pattern(word));
}

// Byte ranges of the first and the last alphanumeric character.
struct AlnumBounds {
    std::size_t first_start = std::string_view::npos, first_end = 0, last_end = 0;
};
AlnumBounds alnum_bounds(std::string_view s) {
    AlnumBounds b;
    for (std::size_t at = 0; at < s.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(s, at);
        if (is_alphanumeric(d.cp)) {
            if (b.first_start == std::string_view::npos) {
                b.first_start = at;
                b.first_end = at + d.len;
            }
            b.last_end = at + d.len;
        }
        at += d.len;
    }
    return b;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 128) return ascii_alnum(c);
    return c >= 170 && sorvi_text::is_alphanumeric(c);
}

sorvi_text::Pattern filler_pattern(std::string_view word) {
    return sorvi_text::Pattern::compile_or_die(filler_source(word));
}

std::optional<sorvi_text::Pattern> try_filler_pattern(std::string_view word) {
    auto p = sorvi_text::Pattern::compile(filler_source(word));
    if (!p) return std::nullopt;
    return std::move(*p);
}

std::string normalize_key(std::string_view text) {
    std::string key;
    for (std::size_t at = 0; at < text.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(text, at);
        if (is_alphanumeric(d.cp)) {
            if (d.cp < 128)
                key += static_cast<char>(d.cp >= 'A' && d.cp <= 'Z' ? d.cp - 'A' + 'a' : d.cp);
            else
                key += sorvi_text::to_lower(text.substr(at, d.len));
        }
        at += d.len;
    }
    return key;
}

std::vector<CustomWordKey> custom_word_keys(const std::vector<std::string>& words) {
    std::vector<CustomWordKey> keys;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        const std::string key = normalize_key(word);
        if (!key.empty() && ascii_alnum_only(key)) keys.push_back({key, i});
        if (word.find('&') == std::string::npos) continue;
        std::string spelled;
        for (char c : word) spelled += c == '&' ? std::string(" and ") : std::string(1, c);
        const std::string and_key = normalize_key(spelled);
        if (!and_key.empty() && ascii_alnum_only(and_key) && and_key != key) keys.push_back({and_key, i});
    }
    return keys;
}

std::pair<std::string_view, std::string_view> split_affixes(std::string_view token) {
    const AlnumBounds b = alnum_bounds(token);
    if (b.first_start == std::string_view::npos) return {token, token};
    return {token.substr(0, b.first_start), token.substr(b.last_end)};
}

void append_capitalized(std::string& output, std::string_view piece, bool& capitalize_next) {
    if (!capitalize_next) {
        output += piece;
        return;
    }
    const AlnumBounds b = alnum_bounds(piece);
    if (b.first_start == std::string_view::npos) {
        output += piece;
        return;
    }
    output += piece.substr(0, b.first_start);
    output += sorvi_text::to_upper(piece.substr(b.first_start, b.first_end - b.first_start));
    output += piece.substr(b.first_end);
    capitalize_next = false;
}

std::string normalize_language_code(std::string_view code) {
    const std::string_view base = code.substr(0, code.find_first_of("-_"));
    if (base == "no") return "nb";
    if (base == "tl") return "fil";
    if (base == "iw") return "he";
    if (base == "jw") return "jv";
    return std::string(base);
}

}  // namespace audio_toolkit::text
