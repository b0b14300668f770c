// Merge of dictation pieces: the words of every piece, punctuated and
// capitalised from the punctuation partner's text where there is one, read
// as one continuous text across the seams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvi_text::merge {

// One decoded piece, in spoken order. An absent `marks` (no partner text)
// differs from an empty one.
struct Piece {
    std::string_view text;
    std::optional<std::string_view> marks = std::nullopt;
    std::uint32_t pause_ms = 0;  // silence before the piece
};

// One word of the merged sequence and the marks (, . ! : ; ?) after it.
struct Token {
    std::string word;
    std::string mark;
    bool operator==(const Token&) const = default;
};

// A filler sound as a whole word ("Ehm,", "mhm.", "eee").
bool is_filler(std::string_view word);
// The word part and the longest suffix of the six marks: "f.eks." -> "f.eks", ".".
std::pair<std::string_view, std::string_view> split_trailing_marks(std::string_view word);
// Lower-cased, only letters, digits and "_" kept: "Kl.13" -> "kl13".
std::string norm_word(std::string_view word);
// A capital first letter on a word that is no common function word.
bool is_name_like(std::string_view word_part);
// A word of the partner's text as a token; a capital that only marks a
// sentence start (or sits on a common word) is lowered.
Token make_token(std::string_view word, bool starts);
// The dictated words aligned with the partner's words: words from the
// first text, punctuation and capitals from the second where they agree.
std::vector<Token> align_marks(std::string_view words_text, std::string_view marks_text);

// One text per piece, in order; a piece with no words left gives "".
std::vector<std::string> merge_pieces(std::span<const Piece> pieces);
// The one-piece merge of a window's words with its partner's text.
std::string merge_pair(std::string_view text, std::optional<std::string_view> marks);
// The first four non-filler words of `words` occur at least twice among
// the content words of `texts` (a decoding loop).
bool has_repeated_tail(std::span<const std::string_view> texts, std::span<const std::string_view> words);

}  // namespace sorvi_text::merge
