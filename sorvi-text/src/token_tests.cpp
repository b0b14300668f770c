#include "sorvi_text/token_tests.h"

#include "sorvi_text/unicode.h"
#include "text_util.h"

namespace sorvi_text::tokens {

namespace {
bool token_char(char32_t c) {
    switch (c) {
        case '_': case '.': case '/': case ':': case '#': case '@': case '\\': case '=':
            return true;
        default:
            return is_alphanumeric(c);
    }
}
}  // namespace

bool touches_token(std::string_view text, std::size_t start, std::size_t end) {
    if (start > 0 && token_char(detail::char_before(text, start))) return true;
    return end < text.size() && token_char(detail::char_at(text, end));
}

bool has_alphanumeric(std::string_view text) { return has_alphanumeric_char(text); }

}  // namespace sorvi_text::tokens
