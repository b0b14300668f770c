#pragma once
// The GGUF header as far as the model manager reads it itself: seven
// metadata keys of a model file, parsed from the first bytes of the file
// without the speech engine. A pure function of a byte buffer.
//
// Layout (versions 2 and 3, little-endian): "GGUF", u32 version, u64 tensor
// count, u64 key-value count, then the pairs: key (u64 length + bytes),
// u32 value type, value. Strings are u64 length + bytes; arrays are a u32
// element type, a u64 count and the elements.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace managers::model {

struct GgufValue;
using GgufArray = std::vector<GgufValue>;
struct GgufValue {
    std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
                 std::string, GgufArray, std::uint64_t, std::int64_t, double>
        v;
};

struct GgufMetadata {
    std::optional<std::string> name;
    std::optional<std::string> architecture;
    std::optional<std::string> variant;
    std::optional<std::vector<std::string>> languages;
    std::optional<bool> streaming;
    std::optional<bool> translate;
    std::optional<bool> lang_detect;
    bool architecture_supported = false;
    bool operator==(const GgufMetadata&) const = default;
};

// The architectures a model file may name to be offered from the hub cache.
const std::vector<std::string_view>& known_architectures();

// Outcome of parsing a buffer that may hold only the start of the file.
struct GgufIncomplete {
    std::uint64_t needed;  // bytes the parse needs
};
struct GgufInvalid {
    std::string_view text;
};
struct GgufRejected {};  // wrong magic, version or key-value count
using GgufKeys = std::map<std::string, GgufValue, std::less<>>;
using GgufParse = std::variant<GgufKeys, GgufIncomplete, GgufInvalid, GgufRejected>;

inline constexpr std::uint64_t kGgufMaxString = 64ull << 20;
inline constexpr std::uint64_t kGgufMaxArray = 16ull << 20;
inline constexpr std::uint64_t kGgufMaxKeptArray = 4096;
inline constexpr std::uint64_t kGgufMaxPairs = 1'000'000;

// Parses the buffer, keeping only the seven keys the metadata uses.
GgufParse parse_gguf_header(std::span<const std::uint8_t> bytes);

// The record of the kept keys.
GgufMetadata metadata_from_keys(const GgufKeys& keys);

}  // namespace managers::model
