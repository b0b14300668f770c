/*
 * Finds a pasted text again inside a window of field text and judges whether it is unchanged,
 * edited, rewritten or gone. Both texts are split into words by field_words, compared pairwise by
 * word_cost and aligned by dynamic programming in find_in_window. The remaining helpers convert
 * between UTF-8 bytes, in which words are cut, and UTF-16 units, in which field positions are
 * counted.
 */
#include "sorvi/auto_rett/span.h"

#include <algorithm>
#include <limits>

#include "platform/base/utf8.h"
#include "sorvi/dict_store/entries.h"
#include "sorvi_text/unicode.h"

namespace sorvi::auto_rett {

namespace {

// The bound of 128 keeps the argument within the range std::isalnum accepts; other characters go
// to the Unicode test.
bool alnum(char32_t c) {
    return (c < 128 && std::isalnum(static_cast<int>(c))) || (c >= 128 && sorvi_text::is_alphanumeric(c));
}

struct Trace {
    std::size_t first = 0;  // 0-based window word
    std::uint32_t matched = 0;
};

}  // namespace

// Splits at whitespace. Start and end cover the whole chunk, while the key is lower-cased and
// stripped of outer punctuation: "(Hei," gives the key "hei". A chunk of pure punctuation is still
// a word, with an empty key.
std::vector<FieldWord> field_words(std::string_view text) {
    std::vector<FieldWord> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto d = sorvi_text::decode_at(text, pos);
        if (sorvi_text::is_whitespace(d.cp)) {
            pos += d.len;
            continue;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            auto e = sorvi_text::decode_at(text, pos);
            if (sorvi_text::is_whitespace(e.cp)) break;
            pos += e.len;
        }
        const std::string_view chunk = text.substr(start, pos - start);
        std::size_t a = 0, b = chunk.size();
        while (a < b) {
            auto e = sorvi_text::decode_at(chunk, a);
            if (alnum(e.cp)) break;
            a += e.len;
        }
        while (b > a) {
            const std::size_t p = sorvi_text::prev_char_start(chunk, b);
            if (alnum(sorvi_text::decode_at(chunk, p).cp)) break;
            b = p;
        }
        out.push_back({start, pos, sorvi_text::to_lower(chunk.substr(a, b - a))});
    }
    return out;
}

// Equal text costs 0, a difference in case or outer punctuation 1, and another word 4. "hei"
// against "Hei," costs 1 and still counts as matched.
int word_cost(std::string_view pasted_raw, std::string_view pasted_key, std::string_view field_raw,
              std::string_view field_key) {
    if (pasted_raw == field_raw) return 0;
    if (pasted_key == field_key) return 1;
    return 4;
}

std::string collapse_spaces(std::string_view text) { return dict_store::clean_spaces(text); }

// True when the span contains box-drawing or block characters that the paste lacked, a sign that
// it took in drawn screen content as well as typed text.
bool has_foreign_box_chars(std::string_view span, std::string_view pasted) {
    auto has_box = [](std::string_view t) {
        for (char32_t c : sorvi_text::chars_of(t))
            if (c >= 0x2500 && c <= 0x259F) return true;
        return false;
    };
    return has_box(span) && !has_box(pasted);
}

std::int64_t utf16_length(std::string_view utf8) {
    std::int64_t n = 0;
    for (std::size_t pos = 0; pos < utf8.size();) {
        auto d = sorvi_text::decode_at(utf8, pos);
        n += d.cp >= 0x10000 ? 2 : 1;
        pos += d.len;
    }
    return n;
}

// An offset that falls inside a surrogate pair moves to the end of that character: one unit into
// "😀a" gives byte 4. A negative offset gives 0.
std::size_t byte_offset_of_utf16(std::string_view utf8, std::int64_t units) {
    std::int64_t n = 0;
    std::size_t pos = 0;
    while (pos < utf8.size() && n < units) {
        auto d = sorvi_text::decode_at(utf8, pos);
        n += d.cp >= 0x10000 ? 2 : 1;
        pos += d.len;
    }
    return pos;
}

std::string utf8_of(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone surrogate has no valid UTF-8 form. Its replacement also counts as one UTF-16
            // unit, so offsets computed from the converted text still fit the field.
            c = 0xFFFD;
        }
        platform::append_utf8(out, c);
    }
    return out;
}

std::u16string utf16_of(std::string_view utf8) {
    std::u16string out;
    for (char32_t c : sorvi_text::chars_of(utf8)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Aligns the pasted words with the best-fitting run of window words, then compares the two. The
// early returns leave the verdict at its default and the position unset.
SpanRead find_in_window(std::string_view window, std::int64_t window_start, std::int64_t expected_start,
                        std::string_view pasted) {
    SpanRead r;
    const auto pw = field_words(pasted), ww = field_words(window);
    const std::size_t P = pw.size(), K = ww.size();
    r.pasted_words = static_cast<std::uint32_t>(P);
    if (P == 0 || K == 0 || static_cast<std::uint64_t>(P + 1) * (K + 1) > kMaxCells) return r;

    std::vector<int> cost(P * K);
    for (std::size_t i = 0; i < P; ++i) {
        const std::string_view praw = pasted.substr(pw[i].start, pw[i].end - pw[i].start);
        for (std::size_t j = 0; j < K; ++j)
            cost[i * K + j] =
                word_cost(praw, pw[i].key, window.substr(ww[j].start, ww[j].end - ww[j].start), ww[j].key);
    }
    // Costs are scaled by P + 1 so that the bonus of 1 for each matched word, at most P in all,
    // cannot outweigh a real difference in cost. A left-out or added word costs the same as a
    // replaced one.
    const std::int64_t unit = static_cast<std::int64_t>(P + 1), gap = 4 * unit;
    const std::size_t w = K + 1;
    // Row 0 stays zero, so the span may start at any window word for free. Taking the minimum over
    // the last row below lets it end anywhere too.
    std::vector<std::int64_t> D((P + 1) * w, 0);
    auto diag = [&](std::size_t i, std::size_t j) {
        const int c = cost[(i - 1) * K + (j - 1)];
        return D[(i - 1) * w + j - 1] + c * unit - (c < 2 ? 1 : 0);
    };
    for (std::size_t i = 1; i <= P; ++i) {
        D[i * w] = gap * static_cast<std::int64_t>(i);
        for (std::size_t j = 1; j <= K; ++j)
            D[i * w + j] = std::min({diag(i, j), D[(i - 1) * w + j] + gap, D[i * w + j - 1] + gap});
    }
    std::int64_t g = std::numeric_limits<std::int64_t>::max();
    for (std::size_t j = 1; j <= K; ++j) g = std::min(g, D[P * w + j]);

    const std::size_t expected_byte = byte_offset_of_utf16(window, expected_start - window_start);
    auto distance = [&](std::size_t first) {
        const std::size_t s = ww[first].start;
        return s > expected_byte ? s - expected_byte : expected_byte - s;
    };
    std::optional<std::pair<std::size_t, Trace>> best;  // (end word, trace)
    for (std::size_t e = 1; e <= K; ++e) {
        if (D[P * w + e] != g) continue;
        Trace t;
        std::size_t i = P, j = e, first = e - 1;
        while (i > 0) {
            // Walks back from the end word to recover the path. Pairing is tried first, so a tie
            // between replacing a word and leaving one out is read as a replacement.
            if (j > 0 && D[i * w + j] == diag(i, j)) {
                if (cost[(i - 1) * K + (j - 1)] < 2) ++t.matched;
                if (i == 1) first = j - 1;
                --i, --j;
            } else if (D[i * w + j] == D[(i - 1) * w + j] + gap) {
                if (i == 1) first = j;
                --i;
            } else {
                --j;
            }
        }
        // When the first pasted words were left out, `first` can point past the end word; the
        // limit keeps the span at one word or more.
        t.first = std::min(first, e - 1);
        if (!best) {
            best.emplace(e - 1, t);
            continue;
        }
        // Closest start, then more matched words. On a full tie the later
        // end wins: a last pasted word replaced by another field word costs
        // the same as leaving it out, and the replacement is the user's edit.
        const std::size_t d_new = distance(t.first), d_old = distance(best->second.first);
        // Pasted "a b" in the field "x a c" has a unit of 3 and a gap of 12. Ending at "a" costs
        // -1 + 12 = 11, and so does ending at "c", with the same start and one match each, so the
        // span becomes "a c".
        if (d_new < d_old || (d_new == d_old && t.matched >= best->second.matched)) best.emplace(e - 1, t);
    }
    const std::size_t v = best->second.first, e = best->first;
    const std::uint32_t W = best->second.matched;
    r.first = v;
    r.last = e;
    r.matched = W;
    // Below 30 percent matched words the text counts as gone: of ten pasted words, three must
    // match.
    if (W == 0 || 10ull * W < 3ull * P) return r;

    const std::string_view span = window.substr(ww[v].start, ww[e].end - ww[v].start);
    r.start = window_start + utf16_length(window.substr(0, ww[v].start));
    r.length = utf16_length(span);
    if (collapse_spaces(span) == collapse_spaces(pasted)) {
        r.verdict = Verdict::unchanged;
        return r;
    }
    const std::uint64_t S = e - v + 1;
    // At least 60 percent of the pasted words must match. Texts of up to three words may instead
    // differ in one word, so 1 of 2 passes although it is just half.
    const bool close_to_paste = 5ull * W >= 3ull * P || (P <= 3 && W + 1 >= P);
    // The same test against the span's length catches added words. If "a b c d e f g h" became "a
    // b x y z w f g h", 5 of 8 pasted words pass (25 against 24), but 5 of 9 span words do not (25
    // against 27), so it is a rewrite.
    const bool close_to_span = 5ull * W >= 3ull * S || (S <= 3 && W + 1 >= S);
    if (close_to_paste && close_to_span && !has_foreign_box_chars(span, pasted)) {
        r.verdict = Verdict::edited;
        r.text = std::string(span);
    } else {
        r.verdict = Verdict::rewritten;
    }
    return r;
}

}  // namespace sorvi::auto_rett
