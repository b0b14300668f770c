/*
 * Cuts UTF-8 text by code point rather than by byte, so that trimming, splitting into words and
 * shortening never break a character. Text is decoded by code_points, handled as UChar32 values
 * and encoded again by append.
 */
#include "sorvi/konto/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace sorvi::konto::text {

std::vector<UChar32> code_points(std::string_view t) {
    std::vector<UChar32> out;
    int32_t i = 0, n = static_cast<int32_t>(t.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(t.data(), i, n, c);
        // U8_NEXT gives a negative value for malformed bytes; the replacement character stands in,
        // so decoding goes on and never fails.
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

void append(std::string& s, UChar32 c) {
    char buf[4];
    int32_t len = 0;
    UBool failed = false;
    U8_APPEND(buf, len, 4, c, failed);
    // A value UTF-8 cannot encode, such as a surrogate, leaves s unchanged.
    if (failed) return;
    s.append(buf, static_cast<std::size_t>(len));
}

bool is_white(UChar32 c) { return u_isUWhiteSpace(c); }
bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

std::string trim(std::string_view t) {
    auto cps = code_points(t);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_white(cps[b])) ++b;
    while (e > b && is_white(cps[e - 1])) --e;
    std::string out;
    for (std::size_t i = b; i < e; ++i) append(out, cps[i]);
    return out;
}

std::vector<std::vector<UChar32>> words(std::string_view t) {
    std::vector<std::vector<UChar32>> out;
    std::vector<UChar32> cur;
    for (UChar32 c : code_points(t)) {
        if (is_white(c)) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from vector has no promised content, so it is emptied before the next word.
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::string join(const std::vector<std::vector<UChar32>>& ws, std::size_t max_chars) {
    std::string out;
    std::size_t n = 0;
    for (std::size_t w = 0; w < ws.size() && n < max_chars; ++w) {
        // Separating spaces count towards max_chars: "ab" and "cd" with a limit of 4 give "ab c".
        if (w > 0) {
            out += ' ';
            ++n;
        }
        for (UChar32 c : ws[w]) {
            if (n >= max_chars) break;
            append(out, c);
            ++n;
        }
    }
    return out;
}

}  // namespace sorvi::konto::text
