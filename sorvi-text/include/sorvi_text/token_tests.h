// Small token helpers that several stages share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvi_text::tokens {

// True when the character just before or just after the byte span
// [start, end) is a letter, a digit or one of _ . / : # @ \ =.
bool touches_token(std::string_view text, std::size_t start, std::size_t end);

// True when some character is a letter or digit (alphabetic or numeric).
bool has_alphanumeric(std::string_view text);

}  // namespace sorvi_text::tokens
