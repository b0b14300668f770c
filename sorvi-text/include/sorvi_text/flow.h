// Punctuation across the seams of stitched dictation pieces: false full
// stops, commas after opinion verbs, short fragments and sentences that
// open with a conjunction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvi_text::flow {

// Lower-cased, only letters, digits and "." kept, "." trimmed at both ends.
std::string norm_word(std::string_view word);

// An abbreviation whose full stop ends no sentence ("kl", "f.eks", "bl" "a").
bool is_abbreviation(std::string_view previous_word, std::string_view word);

// Rewrites `separators` (the punctuation after each word) in place. `pauses`
// holds the silence before each word in milliseconds and may be shorter.
void join_at_seam(std::span<const std::string> words, std::span<std::string> separators,
                  std::span<const std::uint32_t> pauses);

// Words s..e (normalised) are a discourse tag in their punctuation setting.
bool is_tag_span(std::span<const std::string> norm_words, std::span<const std::string> separators, std::size_t s,
                 std::size_t e);

}  // namespace sorvi_text::flow

namespace sorvi_text::tokens {
// Neither the character before `start` nor the one at `end` is a letter,
// digit, "-" or "_".
bool is_free_span(std::string_view text, std::size_t start, std::size_t end);
}  // namespace sorvi_text::tokens
