/*
 * Walks UTF-8 text one scalar value at a time and asks ICU which values are white space. Trimming,
 * counting, offsets and splitting share one decoder, which moves at least one byte forward while
 * input remains, so their loops also end on ill-formed bytes. No state is kept between calls. The
 * view that trimming returns points into the caller's buffer, which must outlive it.
 */
#include "sorvi/mcp/tekst.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace sorvi::mcp::tekst {

namespace {
// The scalar at i and the offset after it; ill-formed bytes count as one.
UChar32 next(std::string_view s, std::size_t& i) {
    UChar32 c = 0;
    int32_t at = int32_t(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, int32_t(s.size()), c);
    i = std::size_t(at);
    return c;
}
}  // namespace

std::string_view trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t j = b;
        if (!u_isUWhiteSpace(next(s, j))) break;
        b = j;
    }
    std::size_t e = b, i = b;
    while (i < s.size()) {
        const bool space = u_isUWhiteSpace(next(s, i));
        // The end moves only past characters that are not white space, so inner spaces stay and a
        // trailing run is cut.
        if (!space) e = i;
    }
    return s.substr(b, e - b);
}

std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::size_t chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::size_t byte_offset(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return i;
}

std::vector<std::string> words(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0, start = 0;
    bool in_word = false;
    while (i < s.size()) {
        const std::size_t at = i;
        const bool space = u_isUWhiteSpace(next(s, i));
        if (space && in_word) out.emplace_back(s.substr(start, at - start));
        if (!space && !in_word) start = at;
        in_word = !space;
    }
    // A word that reaches the end of the text has no space after it to close it.
    if (in_word) out.emplace_back(s.substr(start));
    return out;
}

}  // namespace sorvi::mcp::tekst
