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
    const auto words = split_whitespace(text.substr(0, pos));
    return words.empty() ? std::string() : to_lower(words.back());
}

}  // namespace sorvi_text::detail
