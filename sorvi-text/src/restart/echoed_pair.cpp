/*
 * Drops the first half of a sentence that says the same two words on both sides of a correction
 * phrase, so "God morgen, jeg mener, god morgen." becomes "God morgen." and the tally is raised
 * once.
 */
#include "../word_runs.h"
#include "sorvi_text/pattern.h"
#include "sorvi_text/restart.h"
#include "sorvi_text/tokens.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::restart {
namespace {
const LazyPattern ECHO{R"((?i)^(.+?), (?:eller nei|nei vent|nei forresten|jeg mener|eller rettere sagt), (.+)$)"};

std::vector<std::string> lower_words(std::string_view text) {
    std::vector<std::string> out;
    for (auto& w : detail::word_runs(text)) out.push_back(std::move(w.lower));
    return out;
}
}  // namespace

std::string collapse_echoed_pair(std::string_view line, RestartTally& tally) {
    std::string out;
    for (const std::string& sentence : tokens::split_sentences(line)) {
        const std::string_view s = trim(sentence);
        std::string kept(s);
        if (const auto m = ECHO->find(s)) {
            const auto said = lower_words((*m)[1]);
            // Counting one side is enough, since equal lists have equal length. Case and
            // punctuation play no part in the comparison.
            if (said.size() == 2 && said == lower_words((*m)[2])) {
                kept = tokens::capitalize_first((*m)[2]);
                tally.raise();
            }
        }
        out += (out.empty() ? "" : " ") + kept;
    }
    return out;
}

}  // namespace sorvi_text::restart
