/*
 * Converts between UTF-8, code points and the byte-level alphabet, and classifies code points. Two
 * lookup tables are built under std::call_once on first use and only read afterwards, so threads
 * can share them without a lock. Flags below U+10000 come from a flat table, those above from a
 * search in the sorted ranges. utf8_to_byte goes through decode_utf8 and turns its exception into
 * -1.
 */
#include "tokenizer/unicode.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace tvk::unicode {
namespace {

constexpr uint32_t kWhitespaceSet[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
static_assert(std::size(kWhitespaceSet) == 25);

const std::vector<uint16_t>& bmp_flags() {
    static std::once_flag once;
    static std::vector<uint16_t>* table = nullptr;
    std::call_once(once, [] {
        // The table is never deleted, so the returned reference holds until the process ends, even
        // while static objects are destroyed.
        auto* t = new std::vector<uint16_t>(0x10000, 0);
        // A range ends where the next one starts, so the last entry serves only as an end mark.
        // Starts of 0x41 and 0x5B would fill 0x41 to 0x5A.
        for (size_t r = 0; r + 1 < kCptRangeCount && kCptRanges[r].first < 0x10000; ++r) {
            const uint32_t end = std::min<uint32_t>(kCptRanges[r + 1].first, 0x10000);
            std::fill(t->begin() + kCptRanges[r].first, t->begin() + end, kCptRanges[r].flags);
        }
        // Must follow the fill, which overwrites whole entries and would wipe the whitespace bit.
        for (uint32_t cp : kWhitespaceSet)
            if (cp < 0x10000) (*t)[cp] |= kWhitespace;
        table = t;
    });
    return *table;
}

struct ByteMap {
    std::array<std::string, 256> to_utf8;
    std::unordered_map<uint32_t, uint8_t> to_byte;
};

const ByteMap& byte_map() {
    static std::once_flag once;
    static ByteMap* map = nullptr;
    std::call_once(once, [] {
        auto* m = new ByteMap();
        uint32_t next = 0x100;
        for (uint32_t b = 0; b < 256; ++b) {
            // These 188 bytes stand for themselves; the other 68 take code points from U+0100 in
            // ascending order. Newline becomes U+010A, space U+0120 and 0xAD, the last one,
            // U+0143. Changing the order of the loop would change the alphabet.
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
            const uint32_t cp = printable ? b : next++;
            m->to_utf8[b] = cpt_to_utf8(cp);
            m->to_byte.emplace(cp, static_cast<uint8_t>(b));
        }
        map = m;
    });
    return *map;
}

bool is_cont(std::string_view s, size_t i) {
    // The length test comes first, so a sequence cut off at the end of s reads as malformed and
    // not past the end.
    return i < s.size() && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80;
}

}  // namespace

int utf8_len(uint8_t byte) {
    static constexpr int kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return kLen[byte >> 4];
}

// offset must lie inside s, as the lead byte is read without a check. It moves only on success, so
// after a throw it still points at the bad sequence.
uint32_t decode_utf8(std::string_view s, size_t& offset) {
    const auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[offset + k])); };
    const uint32_t b0 = at(0);
    if (b0 < 0x80) {
        offset += 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0) {
        if (!is_cont(s, offset + 1)) throw std::invalid_argument("tvk::unicode: malformed UTF-8 (2-byte)");
        const uint32_t cp = ((b0 & 0x1F) << 6) | (at(1) & 0x3F);
        offset += 2;
        return cp;
    }
    if ((b0 & 0xF0) == 0xE0) {
        if (!is_cont(s, offset + 1) || !is_cont(s, offset + 2))
            throw std::invalid_argument("tvk::unicode: malformed UTF-8 (3-byte)");
        // E2 96 81 gives 0x2000 | 0x580 | 0x01 = U+2581.
        const uint32_t cp = ((b0 & 0x0F) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F);
        offset += 3;
        return cp;
    }
    if ((b0 & 0xF8) == 0xF0) {
        if (!is_cont(s, offset + 1) || !is_cont(s, offset + 2) || !is_cont(s, offset + 3))
            throw std::invalid_argument("tvk::unicode: malformed UTF-8 (4-byte)");
        const uint32_t cp = ((b0 & 0x07) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) | (at(3) & 0x3F);
        offset += 4;
        return cp;
    }
    // Reached by a continuation byte in lead position and by 0xF8 to 0xFF.
    throw std::invalid_argument("tvk::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_cpts(std::string_view s) {
    std::vector<uint32_t> out;
    // The byte count is an upper bound, since a code point takes at least one byte.
    out.reserve(s.size());
    size_t off = 0;
    while (off < s.size()) out.push_back(decode_utf8(s, off));
    return out;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+010A splits into 4 and 0x0A, giving C4 8A.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x10FFFF) {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // Thrown before any byte is appended, so out is unchanged.
        throw std::invalid_argument("tvk::unicode: codepoint out of range");
    }
}

std::string cpt_to_utf8(uint32_t cp) {
    std::string out;
    append_utf8(out, cp);
    return out;
}

bool is_whitespace(uint32_t cp) {
    return std::find(std::begin(kWhitespaceSet), std::end(kWhitespaceSet), cp) != std::end(kWhitespaceSet);
}

uint16_t cpt_flags(uint32_t cp) {
    if (cp < 0x10000) return bmp_flags()[cp];
    const CptRange* end = kCptRanges + kCptRangeCount;
    // Finds the first range that starts after cp; the one before it contains cp. If there is none
    // before it, cp precedes the table and has no flags.
    const CptRange* r = std::upper_bound(kCptRanges, end, cp, [](uint32_t v, const CptRange& x) { return v < x.first; });
    const uint16_t flags = r == kCptRanges ? 0 : (r - 1)->flags;
    return static_cast<uint16_t>(flags | (is_whitespace(cp) ? kWhitespace : 0));
}

const std::string& byte_to_utf8(uint8_t byte) { return byte_map().to_utf8[byte]; }

int utf8_to_byte(std::string_view s) {
    if (s.empty()) return -1;
    size_t off = 0;
    uint32_t cp = 0;
    try {
        cp = decode_utf8(s, off);
    } catch (const std::invalid_argument&) {
        return -1;
    }
    // More than one character is refused: "ab" stops at offset 1 of 2. A plain space gives -1 as
    // well, since its byte-level form is U+0120.
    if (off != s.size()) return -1;
    const auto& m = byte_map().to_byte;
    const auto it = m.find(cp);
    return it == m.end() ? -1 : it->second;
}

}  // namespace tvk::unicode
