/*
 * Walks UTF-8 text by character for decoding, validating, case mapping, normalizing, trimming and
 * splitting into words. Positions and lengths are in bytes, and the walks advance by the len of
 * each decoded character. Trimming and splitting return views into the caller's text, so that text
 * must outlive them, while case mapping and NFC return new strings. Case mapping tries cheap
 * routes first and hands the whole original text to ICU once a character falls outside them.
 * Character properties and single-character case mappings are kept in process-wide tables that
 * fill on first use.
 */
#include "sorvi_text/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <mutex>

namespace sorvi_text {
namespace {

bool is_ascii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string icu_to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

namespace detail {

// An ill-formed sequence comes back as U+FFFD, so cp alone cannot tell it from a real U+FFFD in
// the text. The length is at least 1 even at or past the end, which keeps loops that add it
// moving.
Decoded decode_multibyte(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return {0xFFFD, 1};
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(pos);
    const auto len = static_cast<int32_t>(text.size());
    UChar32 c = 0;
    // U8_NEXT moves i past what it read and makes c negative for ill-formed bytes. For C3 followed
    // by a space it consumes only the C3, so the space is still decoded as itself.
    U8_NEXT(s, i, len, c);
    if (c < 0) return {0xFFFD, static_cast<std::size_t>(i) - pos};
    return {static_cast<char32_t>(c), static_cast<std::size_t>(i) - pos};
}

// Steps back over the character that ends just before pos, which must not exceed the text's size.
// Zero is returned early because U8_PREV reads the byte before i.
std::size_t prev_multibyte_start(std::string_view text, std::size_t pos) {
    if (pos == 0) return 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    U8_PREV(s, 0, i, c);
    (void)c;
    return static_cast<std::size_t>(i);
}

}  // namespace detail

bool is_valid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The bounds test comes first, so a sequence cut off by the end of the text counts as invalid
    // instead of being read past.
    const auto tail = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < n;) {
        // Eight bytes at a time up to the next that is not ASCII.
        if (i + 8 <= n) {
            std::uint64_t block;
            std::memcpy(&block, s + i, 8);
            const std::uint64_t high = block & 0x8080808080808080u;
            if (high == 0) {
                i += 8;
                continue;
            }
            // Jumps over the ASCII bytes in front of the first high bit. With that bit at position
            // 23, 23 / 8 = 2 bytes are skipped. This counts on little-endian order, where the
            // lowest byte of block is s[i].
            i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
        }
        const unsigned b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // The second byte's range narrows after E0, ED, F0 and F4.
        const unsigned lo = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
        // E0 and F0 need a higher minimum to exclude overlong forms, ED a lower maximum to exclude
        // surrogates, and F4 a lower maximum to stay within U+10FFFF.
        const unsigned hi = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        // Zero marks a byte that cannot lead a sequence: a stray continuation byte, C0 and C1
        // (only overlong forms), or F5 and above.
        const std::size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        if (len == 0 || i + 1 >= n || s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (!tail(i + k)) return false;
        i += len;
    }
    return true;
}

// Expects a valid code point, since neither surrogates nor the upper limit are checked. U+00E6
// takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80 | 0x26 gives A6.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).len) ++n;
    return n;
}

// An index past the last character gives text.size(), which substr accepts as a start. In "æb",
// index 1 gives byte 2 and index 5 gives byte 3.
std::size_t byte_offset_of_char(std::string_view text, std::size_t index) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < index && i < text.size(); ++n) i += decode_at(text, i).len;
    return i < text.size() ? i : text.size();
}

std::string_view char_prefix(std::string_view text, std::size_t chars) {
    return text.substr(0, byte_offset_of_char(text, chars));
}

// The second count runs on the text after the start, so only the characters up to the end of the
// result are decoded. A start past the end gives an empty view.
std::string_view char_substr(std::string_view text, std::size_t start, std::size_t chars) {
    const std::size_t b = byte_offset_of_char(text, start);
    return char_prefix(text.substr(b), chars);
}

std::optional<char32_t> first_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return decode_at(text, 0).cp;
}

std::optional<char32_t> last_char(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return decode_at(text, prev_char_start(text, text.size())).cp;
}

std::vector<char32_t> chars_of(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

namespace detail {

// Answers for the characters below kPropertyTableSize, made from `make` a
// block of 64 characters at a time on first use; threads share it.
template <class T>
class BlockTable {
 public:
  explicit BlockTable(T (*make)(char32_t)) : make_(make) {}
  // c must be below kPropertyTableSize, as nothing here checks it. U+00E6 is 230, so it falls in
  // block 3 and the first question about it fills entries 192 to 255.
  T at(char32_t c) {
      const std::size_t block = c / kBlock;
      // The acquire pairs with the release store below: a thread that sees true also sees the
      // block's finished values, and reads them without the lock.
      if (!ready_[block].load(std::memory_order_acquire)) {
          std::lock_guard lock(mu_);
          // Another thread may have filled the block while this one waited. The mutex already
          // orders the two, so a relaxed load is enough.
          if (!ready_[block].load(std::memory_order_relaxed)) {
              // make_ runs with mu_ held, so it must not ask this same table for a character: the
              // mutex is not recursive.
              for (char32_t k = 0; k < kBlock; ++k) values_[block * kBlock + k] = make_(block * kBlock + k);
              // Stored only after the whole block is written. Set earlier, it would let other
              // threads read entries still at their initial zero.
              ready_[block].store(true, std::memory_order_release);
          }
      }
      return values_[c];
  }

 private:
  static constexpr char32_t kBlock = 64;
  T (*make_)(char32_t);
  std::array<T, kPropertyTableSize> values_{};
  std::array<std::atomic<bool>, kPropertyTableSize / kBlock> ready_{};
  std::mutex mu_;
};

// Answers for one flag bit at a time by asking ICU. A combination of bits matches no case and
// gives false.
bool icu_property(char32_t c, std::uint8_t flag) {
    const auto u = static_cast<UChar32>(c);
    switch (flag) {
        case kAlphabetic: return u_hasBinaryProperty(u, UCHAR_ALPHABETIC);
        case kNumeric: {
            const auto t = u_charType(u);
            return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
        }
        case kLetter: return (U_GET_GC_MASK(u) & U_GC_L_MASK) != 0;
        case kLowercase: return u_hasBinaryProperty(u, UCHAR_LOWERCASE);
        case kUppercase: return u_hasBinaryProperty(u, UCHAR_UPPERCASE);
        case kWhiteSpace: return u_hasBinaryProperty(u, UCHAR_WHITE_SPACE);
        case kWordChar:
            // Wider than letters and digits: combining marks, connector punctuation such as the
            // underscore, and the zero-width joiner and non-joiner count too.
            return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) ||
                   (U_GET_GC_MASK(u) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) ||
                   u_hasBinaryProperty(u, UCHAR_JOIN_CONTROL);
        default: return false;
    }
}

// Answers are made a block of characters at a time, when a character of the
// block is first asked about: a text meets few blocks.
BlockTable<std::uint8_t>& property_blocks() {
    static BlockTable<std::uint8_t> table([](char32_t c) {
        std::uint8_t flags = 0;
        // Tries the bits from 1 up to kWordChar. If kWordChar is the top bit, the next shift wraps
        // to 0 in eight bits; without the test for 0 the loop would then run forever.
        for (std::uint8_t flag = 1; flag != 0 && flag <= kWordChar; flag = static_cast<std::uint8_t>(flag << 1))
            if (icu_property(c, flag)) flags |= flag;
        return flags;
    });
    return table;
}

std::uint8_t table_flags(char32_t c) { return property_blocks().at(c); }

}  // namespace detail

namespace {

// Full case mappings of single characters below U+0800 that map to exactly
// one character, from ICU; 0 where the mapping takes more than one
// character or depends on the neighbours (capital sigma lower-cases to a
// final form at the end of a word).
char32_t single(const icu::UnicodeString& u) {
    // Upper-casing ß gives "SS", two characters, so it yields 0 and sends the text to ICU.
    return u.countChar32() == 1 ? static_cast<char32_t>(u.char32At(0)) : 0;
}

detail::BlockTable<char32_t>& lower_table() {
    static detail::BlockTable<char32_t> table([](char32_t c) -> char32_t {
        // Sigma has to be named here because ICU sees one character at a time in this table, gives
        // a plain small sigma for it, and so cannot show that the mapping depends on context.
        if (c == 0 || c == 0x3A3) return 0;
        return single(icu::UnicodeString(static_cast<UChar32>(c)).toLower(icu::Locale::getRoot()));
    });
    return table;
}

detail::BlockTable<char32_t>& upper_table() {
    static detail::BlockTable<char32_t> table([](char32_t c) -> char32_t {
        if (c == 0) return 0;
        return single(icu::UnicodeString(static_cast<UChar32>(c)).toUpper(icu::Locale::getRoot()));
    });
    return table;
}

// Blocks without a single case mapping that texts often hold: General
// Punctuation (dashes, quotes, …), currency signs, private use (the
// engine's markers) and the pictographs and emoji.
bool caseless_block(char32_t c) {
    // A range added here must hold no cased character, because both callers keep characters of
    // these blocks unchanged.
    return (c >= 0x2000 && c <= 0x206F) || (c >= 0x20A0 && c <= 0x20CF) || (c >= 0xE000 && c <= 0xF8FF) ||
           (c >= 0x1F300 && c <= 0x1FAFF);
}

// The text mapped character by character from the table; nullopt when a
// character is outside it (or invalid), so ICU maps the whole text.
std::optional<std::string> map_case_by_table(std::string_view text, bool upper) {
    // The table is indexed with values up to U+07FF, so kPropertyTableSize must be at least 0x800.
    auto& map = upper ? upper_table() : lower_table();
    std::string out;
    out.reserve(text.size());
    const char first = upper ? 'a' : 'A', last = upper ? 'z' : 'Z';
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            // A run of ASCII at once.
            std::size_t end = i + 1;
            while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) ++end;
            const std::size_t at = out.size();
            out.append(text.data() + i, end - i);
            // Upper and lower case ASCII letters differ only in bit 0x20, so one XOR serves both
            // directions: 'a' is 0x61 and becomes 0x41.
            for (std::size_t k = at; k < out.size(); ++k)
                if (out[k] >= first && out[k] <= last) out[k] = static_cast<char>(out[k] ^ 0x20);
            i = end;
            continue;
        }
        const auto d = detail::decode_multibyte(text, i);
        if (d.cp >= 0x800) {
            if (!caseless_block(d.cp)) return std::nullopt;  // also every invalid sequence (U+FFFD)
            out.append(text.substr(i, d.len));
            i += d.len;
            continue;
        }
        const char32_t m = map.at(d.cp);
        // One unmapped character discards the whole result, so ICU sees the complete text and can
        // judge neighbours.
        if (m == 0) return std::nullopt;
        // The mapped character is encoded afresh because its length may differ: the two-byte
        // dotless ı upper-cases to the one-byte I.
        append_utf8(out, m);
        i += d.len;
    }
    return out;
}

std::string map_case(std::string_view text, bool upper) {
    if (auto mapped = map_case_by_table(text, upper)) return std::move(*mapped);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return icu_to_utf8(upper ? u.toUpper(icu::Locale::getRoot()) : u.toLower(icu::Locale::getRoot()));
}

}  // namespace

std::string to_lower(std::string_view text) {
    // Most words are ASCII and Latin-1 letters (æ ø å é ü ...), with signs
    // of the caseless blocks: mapped in place, the tables only when another
    // character comes.
    std::string out(text);
    const std::size_t n = out.size();
    // Bytes before i are finished. The replacements made here keep the byte length, so i means the
    // same place in out and in text.
    for (std::size_t i = 0; i < n; ++i) {
        // Eight ASCII bytes at a time: 0x20 added to each of A..Z.
        while (i + 8 <= n) {
            std::uint64_t x;
            std::memcpy(&x, out.data() + i, 8);
            constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
            // A block with any byte that is not ASCII is left to the code below, which handles one
            // character before the eight-byte step is tried again.
            if (x & kHigh) break;
            // The first sum sets a byte's high bit from 'A' up (0x41 + 0x3F = 0x80), the second
            // from '[' up (0x5B + 0x25 = 0x80), so only A..Z keep it. The bytes are ASCII, so the
            // largest sum is 0xBE and nothing carries into the next byte.
            const std::uint64_t upper = (x + kOnes * (0x80 - 'A')) & ~(x + kOnes * (0x7F - 'Z')) & kHigh;
            // Moves each mark from 0x80 to 0x20, the case bit, which is clear in A..Z: 0x41
            // becomes 0x61.
            x |= upper >> 2;
            std::memcpy(out.data() + i, &x, 8);
            i += 8;
        }
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c ^ 0x20);
            continue;
        }
        // U+0080..U+00BF (the no-break space, signs, the micro sign) have no other case.
        if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(out[i + 1]) <= 0xBF) {
            // Passes the second byte; the loop's own increment passes the first. The C3 branch
            // does the same.
            ++i;
            continue;
        }
        if (c == 0xC3 && i + 1 < n) {
            const auto d = static_cast<unsigned char>(out[i + 1]);
            // U+00C0..U+00DE but U+00D7 (the multiplication sign) lower-case
            // 32 code points up; U+00DF..U+00FF stay.
            if (d >= 0x80 && d <= 0xBF) {
                // Æ is C3 86 and becomes C3 A6, which is æ. The lead byte stays the same because
                // the result is at most BE.
                if (d <= 0x9E && d != 0x97) out[i + 1] = static_cast<char>(d + 0x20);
                ++i;
                continue;
            }
        }
        if (c >= 0xE0) {  // dashes, quotes, emoji and the engine's markers have no case
            const auto m = detail::decode_multibyte(text, i);
            if (m.cp >= 0x800 && caseless_block(m.cp)) {
                // One less than the length, as the loop adds the last byte.
                i += m.len - 1;
                continue;
            }
        }
        // Starts over from the untouched text and drops the work in out. Ill-formed bytes end up
        // here as well.
        return map_case(text, false);
    }
    return out;
}
// Has no in-place pass like to_lower, since upper-casing can change the byte length, as ß to "SS"
// followed by other letters shows within a word.
std::string to_upper(std::string_view text) { return map_case(text, true); }

std::string nfc(std::string_view text) {
    // ASCII text is already in NFC, so ICU is not needed.
    if (is_ascii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // An ICU failure, here or in normalize, returns the text as it came, so a caller cannot tell
    // it from text that needed no change.
    if (U_FAILURE(status)) return std::string(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString out = n->normalize(u, status);
    if (U_FAILURE(status)) return std::string(text);
    return icu_to_utf8(out);
}

// Compares lower-cased forms, not case-folded ones: "SS" becomes "ss" and does not equal "ß".
bool equals_lower(std::string_view a, std::string_view b) { return to_lower(a) == to_lower(b); }

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = decode_at(text, i);
        if (!is_whitespace(d.cp)) break;
        i += d.len;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t e = text.size();
    while (e > 0) {
        // s must come out below e for the loop to end; it is the start of the last character still
        // kept.
        const std::size_t s = prev_char_start(text, e);
        if (!is_whitespace(decode_at(text, s).cp)) break;
        e = s;
    }
    return text.substr(0, e);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {
// Calls `f(word)` with each piece of `text` between White_Space characters.
template <class F>
void each_whitespace_word(std::string_view text, F&& f) {
    // start is npos while between words and otherwise the first byte of the current word. That is
    // why a run of several spaces yields no empty words.
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        // ASCII letters, digits and most signs are never White_Space.
        if (b > 0x20 && b < 0x7F) {
            if (start == std::string_view::npos) start = i;
            ++i;
            continue;
        }
        const auto d = decode_at(text, i);
        if (is_whitespace(d.cp)) {
            if (start != std::string_view::npos) f(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += d.len;
    }
    // A word that reaches the end of the text has no whitespace after it to trigger the call in
    // the loop.
    if (start != std::string_view::npos) f(text.substr(start));
}
}  // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    each_whitespace_word(text, [&](std::string_view w) { out.push_back(w); });
    return out;
}

// Stops at the end of the first word instead of splitting the whole text. Empty or all-whitespace
// text gives an empty view.
std::string_view first_whitespace_word(std::string_view text) {
    text = trim_start(text);
    std::size_t end = 0;
    while (end < text.size()) {
        const auto d = decode_at(text, end);
        if (is_whitespace(d.cp)) break;
        end += d.len;
    }
    return text.substr(0, end);
}

std::size_t whitespace_word_count(std::string_view text) {
    std::size_t n = 0;
    each_whitespace_word(text, [&](std::string_view) { ++n; });
    return n;
}

// Strips both ends only: "(TV-en)." gives "TV-en" with its hyphen. When nothing is alphanumeric,
// the first loop takes b up to e, the second does not run, and the result is empty.
std::string_view trim_non_alphanumeric(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e) {
        const auto d = decode_at(text, b);
        if (is_alphanumeric(d.cp)) break;
        b += d.len;
    }
    while (e > b) {
        const std::size_t s = prev_char_start(text, e);
        if (is_alphanumeric(decode_at(text, s).cp)) break;
        e = s;
    }
    return text.substr(b, e - b);
}

bool has_alphanumeric_char(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        if (is_alphanumeric(d.cp)) return true;
        i += d.len;
    }
    return false;
}

// Takes off spaces and tabs alone, so a line break or no-break space at the end stays and also
// shields blanks before it.
std::string_view trim_end_blanks(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The test for empty text comes first because there is no character to decode at 0.
bool starts_with_upper(std::string_view text) { return !text.empty() && is_uppercase(decode_at(text, 0).cp); }

}  // namespace sorvi_text
