// Spoken commands: ellipses, sentence edit commands, the connectives-only
// test, line-break commands at the edges of a dictation, and structure
// words with spoken punctuation.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi_text/pattern.h"

namespace sorvi_text::commands {

// "jeg … tror" -> "jeg tror"; "slutt... Neste" -> "slutt. Neste". Trims.
std::string resolve_ellipses(std::string_view text);
// Sentence commands "stryk det", "start på nytt", "glem det" (with
// `forget_command`) and their like; the kept sentences joined by one space.
std::string apply_sentence_edits(std::string_view text, bool forget_command);
// Two to four words, all connectives ("og så"), and no question.
bool is_only_connectives(std::string_view text);
// "ny linje" / "nytt avsnitt" said at the very start or end of `raw` become
// line breaks around `cleaned` (only when `enabled`).
std::string apply_voice_commands(std::string_view cleaned, std::string_view raw, bool enabled);
// Spoken layout and punctuation words to characters and layout.
std::string apply_structure_words(std::string_view text, bool straight_quotes, bool emoji);

// The phrases in which a command word is an ordinary word ("sette punktum
// for", "en ny linje"), as one pattern.
const Pattern& protected_phrases();

// Pieces of a text cut at the matches of `split`, each trimmed of white
// space and then of trailing "." and ","; empty pieces are skipped.
class ListItems {
 public:
    ListItems(std::string_view text, const Pattern& split);
    std::optional<std::string> next();

 private:
    std::string_view text_;
    const Pattern& split_;
    std::size_t pos_ = 0;
    bool done_ = false;
};

}  // namespace sorvi_text::commands
