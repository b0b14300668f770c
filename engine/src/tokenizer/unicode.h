#pragma once
// The engine's Unicode support: strict UTF-8, general-category classes after
// Unicode 15.1, the whitespace set and the GPT-2 byte-level character map.
// The tables are built once per process on first use and only read after.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tvk::unicode {

// Class bits of cpt_flags.
enum CptFlag : uint16_t {
    kUnassigned = 0x01,
    kNumber = 0x02,
    kLetter = 0x04,
    kSeparator = 0x08,
    kMark = 0x10,
    kPunctuation = 0x20,
    kSymbol = 0x40,
    kOther = 0x80,
    kWhitespace = 0x100,
};

struct CptRange {
    uint32_t first;
    uint16_t flags;
};
// Sorted by first code point; the last entry starts at U+110000 with flags 0.
extern const CptRange kCptRanges[];
extern const size_t kCptRangeCount;

// Sequence length from a lead byte's high four bits (a continuation byte is 1).
int utf8_len(uint8_t byte);
// utf8_len of the byte at i, cut at the end of s.
inline size_t char_len_at(std::string_view s, size_t i) {
    const size_t len = static_cast<size_t>(utf8_len(static_cast<uint8_t>(s[i])));
    return len < s.size() - i ? len : s.size() - i;
}
// The code point at offset, advancing it; malformed input throws
// std::invalid_argument.
uint32_t decode_utf8(std::string_view s, size_t& offset);
std::vector<uint32_t> utf8_to_cpts(std::string_view s);
// Throws std::invalid_argument above U+10FFFF.
std::string cpt_to_utf8(uint32_t cp);
void append_utf8(std::string& out, uint32_t cp);

uint16_t cpt_flags(uint32_t cp);
bool is_whitespace(uint32_t cp);

// The byte-level character (as UTF-8) of a byte.
const std::string& byte_to_utf8(uint8_t byte);
// The byte whose byte-level character s is exactly, or -1.
int utf8_to_byte(std::string_view s);

}  // namespace tvk::unicode
