/*
 * Builds a Pipeline from a dictionary by copying its indexed rules and user words into the lists
 * that the cleaning stages read.
 */
#include "sorvi_text/pipeline.h"

namespace sorvi_text::pipeline {

Pipeline Pipeline::from_dictionary(dict::Dictionary dictionary, bool use_vocabulary) {
    Pipeline p;
    const dict::NearIndex& ix = dictionary.index();
    for (const auto& r : ix.exact_rules) p.exact_entries.push_back({r.needle, r.written, r.pattern, r.snippet});
    for (const auto& r : ix.lower_first_rules) p.final_rules.push_back({r.pattern, r.written});
    p.user_words = ix.user_words;
    p.use_vocabulary = use_vocabulary;
    // Must come last: `ix` refers into `dictionary`, which is emptied by this move.
    p.dictionary = std::move(dictionary);
    return p;
}

}  // namespace sorvi_text::pipeline
