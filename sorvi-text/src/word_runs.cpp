#include "word_runs.h"

#include "sorvi_text/pattern.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::detail {

namespace {
const LazyPattern WORD_RUN{R"([\p{L}\p{N}]+)"};
}

const Pattern& word_run_pattern() { return WORD_RUN.get(); }

std::vector<WordRun> word_runs(std::string_view text) {
    std::vector<WordRun> out;
    for (const auto& m : WORD_RUN->find_all(text)) out.push_back({m.start(), m.end(), to_lower(m[0])});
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
