#include "sorvi_text/token_tests.h"

#include <string_view>

#include "sorvi_text/unicode.h"
#include "text_util.h"

namespace sorvi_text::tokens {

namespace {
bool one_of(char32_t c, std::u32string_view set) { return c != 0 && set.find(c) != std::u32string_view::npos; }
}  // namespace

bool touches_token(std::string_view text, std::size_t start, std::size_t end) {
    const char32_t before = detail::char_before(text, start);
    if (is_alphanumeric(before) || one_of(before, U"_./:#@-+\\=")) return true;
    const char32_t after = detail::char_at(text, end);
    if (is_alphanumeric(after) || one_of(after, U"_/@-=\\")) return true;
    // A full stop or comma joins a decimal or a dotted number; one that ends
    // the sentence does not.
    return (after == U'.' || after == U',') && detail::is_ascii_digit(detail::char_at(text, end + 1));
}

bool has_alphanumeric(std::string_view text) { return has_alphanumeric_char(text); }

}  // namespace sorvi_text::tokens
