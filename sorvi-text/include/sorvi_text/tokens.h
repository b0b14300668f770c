// Token helpers shared by the replacement stages. Offsets are bytes on
// character boundaries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi_text::tokens {

// First saved-string placeholder (U+E100 + i stands for saved string i).
inline constexpr char32_t kPlaceholderFirst = 0xE100;
inline constexpr char32_t kPlaceholderLast = 0xE7FF;

// True when the span [start, end) sits inside a longer token: the character
// before it is a letter, digit, "_", "-", ".", "/" or "@", or the character
// after it is a letter, digit, "@" or "_".
bool touches_word(std::string_view text, std::size_t start, std::size_t end);

// The saved string a placeholder stands for; any other character (or a
// placeholder beyond the list) comes back as itself.
std::string restore_placeholder(const std::vector<std::string>& saved, char32_t c);

// The text with its first character upper-cased (full mapping, may grow).
std::string capitalize_first(std::string_view text);

// Sentences in order: one ends after ".", "!" or "?" when white space and then
// an upper-case letter follow; the white space between goes.
std::vector<std::string> split_sentences(std::string_view text);

// A switch, web address, path, handle or file name: holds one of / = @ \ _ `,
// begins with "-" or (4 bytes or more) "http", or holds an inner "." and ends
// in a letter or digit.
bool is_technical_token(std::string_view word);
// A technical token before the marks that end its sentence ("www.nav.no.",
// "rapport.pdf,"), told from an abbreviation ("f.eks.") by its web or file
// ending after the last inner ".".
bool is_technical_before_marks(std::string_view word);

}  // namespace sorvi_text::tokens
