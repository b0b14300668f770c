// Names that sound like a common word: a dictionary name ending in "li"
// («Vennli») is heard as the adjective in "-lig" («vennlig»). Whether the
// speaker meant the name is decided from the neighbouring words.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sorvi_text/dict.h"

namespace sorvi_text::homonym {

struct WordSpan {
    std::size_t start = 0, end = 0;  // bytes
};

// One decision: the word `index` of `words` (the letter runs of `text`).
struct Context {
    std::string_view text;
    std::span<const WordSpan> words;
    std::size_t index = 0;
    const dict::NearIndex& dictionary;

    // The word `n` places before (after) the word in question, lower case,
    // when every gap on the way is exactly one space.
    std::optional<std::string> prev_word(std::size_t n) const;
    std::optional<std::string> next_word(std::size_t n) const;
    // After the word `k` places on (0: the word itself), past spaces and
    // closing quotes, the text ends or a line feed or ) ! , . ; ? : follows.
    bool clause_ends_after(std::size_t k) const;
    // Word `j` exists, has more than 3 characters and is a dictionary name.
    bool is_name_word_at(std::ptrdiff_t j) const;
    // The word two places on is a product name.
    bool product_word_two_ahead() const;
};

// "transkribere", "gjenkjenne" or "tolke".
bool is_recognition_verb(std::string_view word);

// True: the name was meant; false: the ordinary word stays.
bool is_name_use(const Context& context);

}  // namespace sorvi_text::homonym
