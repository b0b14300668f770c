#include "word_runs.h"

#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::detail {

namespace {
const LazyPattern WORD_RUN{R"([\p{L}\p{N}]+)"};
}

const Pattern& word_run_pattern() { return WORD_RUN.get(); }

namespace {
// One character of WORD_RUN's class: a letter or a number (\p{L}, \p{N}).
bool run_char(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    return is_letter(c) || is_numeric(c);
}
}  // namespace

// The runs of WORD_RUN, scanned by hand: the rules ask for them many times
// a dictation, and a scan is a fraction of a regular-expression search.
std::vector<WordRun> word_runs(std::string_view text) {
    std::vector<WordRun> out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto d = decode_at(text, i);
        if (!run_char(d.cp)) {
            i += d.len;
            continue;
        }
        const std::size_t start = i;
        do {
            i += d.len;
            if (i >= text.size()) break;
            d = decode_at(text, i);
        } while (run_char(d.cp));
        out.push_back({start, i, to_lower(text.substr(start, i - start))});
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
