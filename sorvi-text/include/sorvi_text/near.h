// The built-in Norwegian word set that text repair consults: membership as
// passed, and the looser known-word test with one inflection ending removed.
#pragma once

#include <string_view>

namespace sorvi_text::near {

// The process-wide set of known words (lower case), built on first use.
class WordSet {
 public:
    // Exact membership of `word` as passed: no lower-casing, no stripping.
    bool contains(std::string_view word) const;
    bool empty() const;
};

const WordSet& builtin_words();

// The word, or its stem after one built-in inflection ending (a stem of
// more than 2 characters), is in the built-in word set.
bool is_known_word(std::string_view word);

}  // namespace sorvi_text::near
