#include "word_runs.h"

#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"
#include "text_util.h"

namespace sorvi_text::detail {

namespace {
const LazyPattern WORD_RUN{R"([\p{L}\p{N}]+)"};
}

const Pattern& word_run_pattern() { return WORD_RUN.get(); }

namespace {
bool ascii_run_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One character of WORD_RUN's class: a letter or a number (\p{L}, \p{N}).
bool run_char(char32_t c) {
    if (c < 0x80) return ascii_run_char(static_cast<unsigned char>(c));
    return is_letter(c) || is_numeric(c);
}

// An ASCII run character, or the ASCII byte `also` when that is not NUL.
bool ascii_member(unsigned char b, char also) {
    return ascii_run_char(b) || (also != 0 && b == static_cast<unsigned char>(also));
}

// Bytes of the run character at `i`; 0 when the character there is none.
// `ascii` is cleared when it is not ASCII. The ASCII byte `also` (when not
// NUL) is a run character too.
std::size_t run_char_at(std::string_view text, std::size_t i, bool& ascii, char also = 0) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) return ascii_member(b, also) ? 1 : 0;
    const auto d = decode_at(text, i);
    if (!run_char(d.cp)) return 0;
    ascii = false;
    return d.len;
}
}  // namespace

namespace {
// Calls `f(start, end, ascii)` with each run of letters, numbers and `also`
// left to right; `ascii` tells a run of ASCII characters only.
template <class F>
void each_run(std::string_view text, char also, F&& f) {
    std::size_t i = 0;
    while (i < text.size()) {
        bool ascii = true;
        // ASCII signs and spaces between the runs are passed over here.
        if (const auto b = static_cast<unsigned char>(text[i]); b < 0x80 && !ascii_member(b, also)) {
            ++i;
            continue;
        }
        std::size_t len = run_char_at(text, i, ascii, also);
        if (len == 0) {
            i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_at(text, i).len;
            continue;
        }
        const std::size_t start = i;
        do {
            i += len;
            while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80 &&
                   ascii_member(static_cast<unsigned char>(text[i]), also))
                ++i;
        } while (i < text.size() && (len = run_char_at(text, i, ascii, also)) != 0);
        f(start, i, ascii);
    }
}
}  // namespace

// The runs of WORD_RUN, scanned by hand: the rules ask for them many times
// a dictation, and a scan is a fraction of a regular-expression search.
// An ASCII word is lower-cased in place.
std::vector<WordRun> word_runs(std::string_view text) { return word_runs(text, 0); }

std::vector<WordRun> word_runs(std::string_view text, char also) {
    std::vector<WordRun> out;
    out.reserve(text.size() / 6 + 1);
    each_run(text, also, [&](std::size_t start, std::size_t end, bool ascii) {
        const std::string_view word = text.substr(start, end - start);
        if (ascii) {
            out.push_back({start, end, ascii_lower(word)});
        } else {
            out.push_back({start, end, to_lower(word)});
        }
    });
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> run_spans(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    out.reserve(text.size() / 6 + 1);
    each_run(text, 0, [&](std::size_t start, std::size_t end, bool) { out.emplace_back(start, end); });
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> joined_runs(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    bool ascii = true;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t len = run_char_at(text, i, ascii);
        if (len == 0) {
            i += static_cast<unsigned char>(text[i]) < 0x80 ? 1 : decode_at(text, i).len;
            continue;
        }
        const std::size_t start = i;
        while (true) {
            do {
                i += len;
            } while (i < text.size() && (len = run_char_at(text, i, ascii)) != 0);
            if (i >= text.size()) break;
            const char c = text[i];
            const std::size_t joiner = c == '\'' || c == '+' || c == '-' ? 1 : text.substr(i).starts_with("’") ? 3 : 0;
            if (joiner == 0 || i + joiner >= text.size() || (len = run_char_at(text, i + joiner, ascii)) == 0) break;
            i += joiner;
        }
        out.emplace_back(start, i);
    }
    return out;
}

std::string last_word_before(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end > 0) {
        const std::size_t start = prev_char_start(text, end);
        if (!is_whitespace(decode_at(text, start).cp)) break;
        end = start;
    }
    std::size_t begin = end;
    while (begin > 0) {
        const std::size_t start = prev_char_start(text, begin);
        if (is_whitespace(decode_at(text, start).cp)) break;
        begin = start;
    }
    return to_lower(text.substr(begin, end - begin));
}

}  // namespace sorvi_text::detail
