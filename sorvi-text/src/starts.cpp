#include "sorvi_text/starts.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sorvi_text/unicode.h"
#include "text_util.h"

namespace sorvi_text::starts {
namespace {

constexpr auto npos = std::string_view::npos;

bool ascii_letter(unsigned char c) { return detail::is_ascii_letter(c); }
bool ascii_digit(unsigned char c) { return detail::is_ascii_digit(c); }
unsigned char byte_at(std::string_view text, std::size_t i) { return static_cast<unsigned char>(text[i]); }

// Back from `end` over the bytes `keep` takes; the start of that run.
template <class Keep>
std::size_t back_over(std::string_view text, std::size_t end, Keep keep) {
    while (end > 0 && keep(byte_at(text, end - 1))) --end;
    return end;
}

// A letter or a non-ASCII byte (a letter's caseless partner may be one).
bool letter_or_wide(unsigned char c) { return ascii_letter(c) || c >= 0x80; }

// Whether `text` at `pos` may read `word` (lower-case ASCII, with spaces
// and signs as they stand) caselessly: a non-ASCII character where a letter
// is due may be its caseless partner.
bool may_read(std::string_view text, std::size_t pos, std::string_view word) {
    for (const char w : word) {
        if (pos >= text.size()) return false;
        const unsigned char c = byte_at(text, pos);
        if (c >= 0x80) return ascii_letter(static_cast<unsigned char>(w));
        if (detail::ascii_lower(c) != static_cast<unsigned char>(w)) return false;
        ++pos;
    }
    return true;
}

// The lower-cased ASCII letters from `pos` to `end` are one of `words`.
template <std::size_t N>
bool one_of(std::string_view text, std::size_t pos, std::size_t end, const std::array<std::string_view, N>& words) {
    const std::size_t n = end - pos;
    for (const std::string_view w : words) {
        if (w.size() != n) continue;
        std::size_t k = 0;
        while (k < n && (byte_at(text, pos + k) | 0x20) == static_cast<unsigned char>(w[k])) ++k;
        if (k == n) return true;
    }
    return false;
}

// The first ASCII-letter run at or after `from`, after no ASCII letter or
// digit, that is one of `words` followed by a byte of `follow`, or that goes
// on in a non-ASCII character; or the first non-ASCII character other than
// a Latin-1 letter (a caseless partner of an ASCII letter may be one).
template <std::size_t N>
std::optional<StartSpan> listed_word(std::string_view text, std::size_t from,
                                     const std::array<std::string_view, N>& words, std::string_view follow) {
    const auto other = [&](std::size_t pos) { return byte_at(text, pos) >= 0xC0 && byte_at(text, pos) != 0xC3; };
    const std::size_t at = detail::scan_letter_runs(text, from, other, [&](std::size_t pos, std::size_t end) {
        if (pos > 0 && (ascii_letter(byte_at(text, pos - 1)) || ascii_digit(byte_at(text, pos - 1)))) return false;
        if (end >= text.size()) return false;
        return byte_at(text, end) >= 0x80 ||
               (follow.find(text[end]) != std::string_view::npos && one_of(text, pos, end, words));
    });
    if (at == npos) return std::nullopt;
    return StartSpan{at, at};
}

// The letter the character at `pos` is a caseless form of (see detail::read_caseless).
char32_t caseless_letter_at(std::string_view text, std::size_t pos) {
    const unsigned char b = byte_at(text, pos);
    return b < 0x80 ? detail::ascii_lower(b) : detail::caseless_letter(decode_at(text, pos).cp);
}

// Whether `text` at `pos` reads one of `words` caselessly, followed by a space or a comma.
template <std::size_t N>
bool listed_then_space(std::string_view text, std::size_t pos, const std::array<std::u32string_view, N>& words) {
    const char32_t first = caseless_letter_at(text, pos);
    for (const std::u32string_view w : words) {
        if (w[0] != first) continue;
        const std::size_t end = detail::read_caseless(w, text, pos);
        if (end < text.size() && (text[end] == ' ' || text[end] == ',')) return true;
    }
    return false;
}

// Whether a correction phrase (or "alts", when `altsa`) opens at `pos`.
bool correction_at(std::string_view text, std::size_t pos, bool altsa) {
    static constexpr std::array<std::u32string_view, 11> kPhrases = {
        U"alts", U"beklager", U"eller nei", U"eller rettere sagt", U"jeg mener", U"korreksjon", U"mener jeg", U"nei",
        U"rettere sagt", U"sorry", U"unnskyld"};
    const char32_t first = caseless_letter_at(text, pos);
    for (const std::u32string_view w : kPhrases)
        if (w[0] == first && (altsa || w != U"alts") && detail::read_caseless(w, text, pos) != npos) return true;
    return false;
}

// Whether a correction phrase (or "alts", when `altsa`) opens right after
// one of the first `spaces` spaces from `pos` on, before `limit` bytes.
bool correction_within(std::string_view text, std::size_t pos, int spaces, std::size_t limit, bool altsa) {
    const std::size_t stop = limit < text.size() - pos ? pos + limit : text.size();
    for (std::size_t q = pos; spaces > 0; --spaces, ++q) {
        const void* space = q < stop ? std::memchr(text.data() + q, ' ', stop - q) : nullptr;
        if (!space) return false;
        q = static_cast<std::size_t>(static_cast<const char*>(space) - text.data());
        if (q + 1 < text.size() && correction_at(text, q + 1, altsa)) return true;
    }
    return false;
}

// The first start `find` names at or after `from` that `keep` keeps.
template <class Find, class Keep>
std::optional<StartSpan> first_kept(std::string_view text, std::size_t from, Find find, Keep keep) {
    for (std::size_t pos = from; pos <= text.size();) {
        const auto span = find(text, pos);
        if (!span || keep(span->first)) return span;
        pos = span->first + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<StartSpan> sentence_breaks(std::string_view text, std::size_t from) {
    if (from == 0) return StartSpan{0, 0};
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.' || c == '!' || c == '?' || c == '\n') return StartSpan{i, i};
    }
    return std::nullopt;
}

std::optional<StartSpan> word_before_og(std::string_view text, std::size_t from) {
    for (std::size_t k = text.find(" og ", from + 1); k != npos; k = text.find(" og ", k + 1)) {
        // Back over a-z, æ, ø and å (C3 A6, C3 B8, C3 A5), whole characters.
        std::size_t lo = k;
        for (;;) {
            if (lo > 0 && byte_at(text, lo - 1) >= 'a' && byte_at(text, lo - 1) <= 'z') {
                --lo;
            } else if (lo > 1 && byte_at(text, lo - 2) == 0xC3 &&
                       (byte_at(text, lo - 1) == 0xA6 || byte_at(text, lo - 1) == 0xB8 || byte_at(text, lo - 1) == 0xA5)) {
                lo -= 2;
            } else {
                break;
            }
        }
        if (lo < k) return StartSpan{lo, k - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> word_before_digit(std::string_view text, std::size_t from) {
    for (std::size_t q = text.find(' ', from + 1); q != npos; q = text.find(' ', q + 1)) {
        if (q + 1 >= text.size()) break;
        const unsigned char d = byte_at(text, q + 1);
        if (!ascii_digit(d) && !(d >= 0xC0 && is_numeric(decode_at(text, q + 1).cp))) continue;
        const std::size_t lo = back_over(text, q, letter_or_wide);
        if (lo < q) return StartSpan{lo, q - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> name_before_spoken_dot(std::string_view text, std::size_t from) {
    for (std::size_t k = text.find(' ', from + 1); k != npos; k = text.find(' ', k + 1)) {
        if (!may_read(text, k, " punktum ") && !may_read(text, k, " prikk ")) continue;
        const std::size_t lo = back_over(text, k, [](unsigned char c) {
            return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '-' || c >= 0x80;
        });
        if (lo < k) return StartSpan{lo, k - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> words_before_repeated_short_word(std::string_view text, std::size_t from) {
    // "på" and "å" hold a non-ASCII letter.
    static constexpr std::array<std::string_view, 20> kShort = {"jeg", "du",  "han", "hun", "vi",  "de", "dere",
                                                                "man", "en",  "et",  "ei",  "i",   "til", "for",
                                                                "med", "som", "at",  "og",  "det", "den"};
    for (std::size_t k = text.find(", ", from + 1); k != npos; k = text.find(", ", k + 1)) {
        const std::size_t w = k + 2;
        const std::size_t e = std::find_if_not(text.begin() + static_cast<std::ptrdiff_t>(w), text.end(),
                                               [](char c) { return ascii_letter(static_cast<unsigned char>(c)); }) -
                              text.begin();
        const bool wide = e < text.size() && byte_at(text, e) >= 0x80;
        if (!wide && !one_of(text, w, e, kShort)) continue;
        std::size_t lo = back_over(text, k, letter_or_wide);
        if (lo == k) continue;
        if (lo > 0 && text[lo - 1] == ' ') lo = back_over(text, lo - 1, letter_or_wide);
        return StartSpan{lo, k - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> spoken_or_written_number(std::string_view text, std::size_t from) {
    // "åtte" opens with a non-ASCII letter.
    static constexpr std::array<std::string_view, 13> kNumbers = {"en",  "ett", "to", "tre", "fire",   "fem", "seks",
                                                                  "sju", "syv", "ni", "ti",  "elleve", "tolv"};
    // After a letter, digit or "_" the boundary fails.
    const auto after_word = [&](std::size_t pos) {
        if (pos == 0) return false;
        const unsigned char c = byte_at(text, pos - 1);
        return ascii_letter(c) || ascii_digit(c) || c == '_';
    };
    // The beginnings of number words that a letter with a non-ASCII
    // caseless partner (i, k, s) follows: "seKs", "sekſ", "fıre".
    static constexpr std::array<std::string_view, 5> kBeforePartner = {"se", "sek", "f", "t", "n"};
    const auto other = [&](std::size_t pos) {
        const unsigned char b = byte_at(text, pos);
        if (after_word(pos)) return false;
        if (ascii_digit(b)) return true;
        // A numeric character, "å" or a caseless partner of an ASCII
        // letter; other Latin-1 letters (C3 ..) are none of them.
        return b >= 0xC0 && (b != 0xC3 || (pos + 1 < text.size() && (byte_at(text, pos + 1) | 0x20) == 0xA5));
    };
    const std::size_t at = detail::scan_letter_runs(text, from, other, [&](std::size_t pos, std::size_t end) {
        if (after_word(pos) || end >= text.size()) return false;
        if (byte_at(text, end) >= 0x80) return one_of(text, pos, end, kBeforePartner);
        return (text[end] == ' ' || text[end] == ',') && one_of(text, pos, end, kNumbers);
    });
    if (at == npos) return std::nullopt;
    return StartSpan{at, at};
}

std::optional<StartSpan> digit_after_boundary(std::string_view text, std::size_t from) {
    for (std::size_t pos = from; pos < text.size(); ++pos) {
        const unsigned char b = byte_at(text, pos);
        if (ascii_digit(b)) {
            const unsigned char before = pos > 0 ? byte_at(text, pos - 1) : ' ';
            if (!ascii_letter(before) && !ascii_digit(before) && before != '_') return StartSpan{pos, pos};
        } else if (b >= 0xC0 && is_numeric(decode_at(text, pos).cp)) {
            return StartSpan{pos, pos};
        }
    }
    return std::nullopt;
}

std::optional<StartSpan> spaces_before_sign(std::string_view text, std::size_t from) {
    for (std::size_t q = from + 1; q < text.size(); ++q) {
        const char c = text[q];
        if (text[q - 1] != ' ' || (c != ',' && c != '.' && c != '!' && c != '?' && c != ':' && c != ';')) continue;
        return StartSpan{back_over(text, q, [](unsigned char b) { return b == ' '; }), q - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> words_before_liksom(std::string_view text, std::size_t from) {
    for (std::size_t k = text.find(" liksom ", from + 1); k != npos; k = text.find(" liksom ", k + 1)) {
        const std::size_t verb = back_over(text, k, letter_or_wide);
        if (verb == k || verb == 0 || text[verb - 1] != ' ') continue;
        const std::size_t lo = back_over(text, verb - 1, letter_or_wide);
        if (lo < verb - 1) return StartSpan{lo, k - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> letter_pair(std::string_view text, std::size_t from) {
    static constexpr std::array<std::string_view, 5> kFirsts = {"bl", "f", "m", "o", "t"};
    return listed_word(text, from, kFirsts, ". ");
}

std::optional<StartSpan> word_before_suffix(std::string_view text, std::size_t from) {
    for (std::size_t k = text.find(" e", from + 1); k != npos; k = text.find(" e", k + 1)) {
        if (k + 2 >= text.size() || (text[k + 2] != 'n' && text[k + 2] != 't' && text[k + 2] != 'r')) continue;
        const std::size_t lo = back_over(text, k, letter_or_wide);
        if (lo < k) return StartSpan{lo, k - 1};
    }
    return std::nullopt;
}

std::optional<StartSpan> weekday(std::string_view text, std::size_t from) {
    // "lørdag", "søndag" and "måndag" hold a non-ASCII letter.
    static constexpr std::array<std::string_view, 8> kDays = {"mandag", "tirsdag", "onsdag", "torsdag",
                                                              "fredag", "tysdag",  "laurdag", "sundag"};
    return listed_word(text, from, kDays, " ,");
}

std::optional<StartSpan> word_before_hesitation(std::string_view text, std::size_t from) {
    for (std::size_t k = text.find(", ", from + 1); k != npos; k = text.find(", ", k + 1)) {
        if (k + 2 >= text.size()) break;
        const unsigned char c = byte_at(text, k + 2);
        const bool sound = std::string_view("eEhHmMuU").find(static_cast<char>(c)) != std::string_view::npos ||
                           (c == 0xC3 && k + 3 < text.size() &&
                            std::string_view("\xB8\x98\xA6\x86").find(text[k + 3]) != std::string_view::npos);
        if (!sound) continue;
        const std::size_t lo = back_over(text, k, [](unsigned char b) { return letter_or_wide(b) || ascii_digit(b); });
        if (lo < k) return StartSpan{lo, k - 1};
    }
    return std::nullopt;
}

}  // namespace sorvi_text::starts

namespace sorvi_text::starts {

std::optional<StartSpan> number_before_correction(std::string_view text, std::size_t from) {
    return first_kept(text, from, spoken_or_written_number, [&](std::size_t at) {
        const Decoded d = decode_at(text, at);
        if (!is_numeric(d.cp)) {
            // A number word (at most six letters) and a unit (at most nine) before the phrase.
            static constexpr std::array<std::u32string_view, 14> kWords = {
                U"en", U"ett", U"to", U"tre", U"fire", U"fem", U"seks", U"sju", U"syv", U"åtte", U"ni", U"ti", U"elleve", U"tolv"};
            return listed_then_space(text, at, kWords) && correction_within(text, at, 3, 64, false);
        }
        // A written number ends at the last digit of its run of digits and
        // spaces: a unit, a comma or the phrase comes after a single space.
        std::size_t end = at, q = at;
        while (q < text.size()) {
            const Decoded c = decode_at(text, q);
            if (is_numeric(c.cp)) end = q + c.len;
            else if (c.cp != ' ' && c.cp != 0xA0) break;
            q += c.len;
        }
        return correction_within(text, end, 3, 40, false);
    });
}

std::optional<StartSpan> weekday_before_correction(std::string_view text, std::size_t from) {
    // After the day: " klokka", " kvart over ", a space and two runs of
    // letters, digits and stops, each after a space, then ",? ".
    static constexpr std::array<std::u32string_view, 11> kDays = {
        U"mandag", U"tirsdag", U"onsdag", U"torsdag", U"fredag", U"lørdag", U"søndag", U"måndag",
        U"tysdag", U"laurdag", U"sundag"};
    return first_kept(text, from, weekday, [&](std::size_t at) {
        return listed_then_space(text, at, kDays) && correction_within(text, at, 8, text.size(), true);
    });
}

}  // namespace sorvi_text::starts
