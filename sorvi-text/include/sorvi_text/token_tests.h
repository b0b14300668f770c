// Small token helpers that several stages share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvi_text::tokens {

// True when the byte span [start, end) is part of a larger token: the
// character before it is a letter, a digit or one of _ . / : # @ - + \ =;
// or the character after it is a letter, a digit or one of _ / @ - = \; or
// a "." or "," follows with an ASCII digit after it (3.14, 1,5). A full
// stop that ends the sentence leaves the span free.
bool touches_token(std::string_view text, std::size_t start, std::size_t end);

// True when some character is a letter or digit (alphabetic or numeric).
bool has_alphanumeric(std::string_view text);

}  // namespace sorvi_text::tokens
