#pragma once
// Finding the pasted text in another application's text field after the
// user may have edited it: a window of the field around the expected place
// is cut into words, the pasted words are aligned with it (the paste may
// begin and end anywhere), and the span found is judged unchanged, edited,
// rewritten or gone. Positions are UTF-16 code units, as accessibility
// interfaces count them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvi::auto_rett {

enum class Verdict { unchanged, edited, rewritten, gone };

struct FieldWord {
    std::size_t start = 0, end = 0;  // bytes in the text
    std::string key;                 // trimmed of non-alphanumerics, lower case
};

struct SpanRead {
    Verdict verdict = Verdict::gone;
    std::string text;  // the span as the field holds it (edited)
    std::size_t first = 0, last = 0;  // window words, 0-based
    std::uint32_t matched = 0;        // W
    std::uint32_t pasted_words = 0;   // P
    std::int64_t start = 0, length = 0;  // UTF-16 units in the field
};

struct Hint {
    std::int64_t start = 0, length = 0;
};

inline constexpr std::int64_t kWindowMargin = 3000, kWholeFieldSlack = 6000;
inline constexpr std::uint64_t kMaxCells = 4'000'000;

std::vector<FieldWord> field_words(std::string_view text);
int word_cost(std::string_view pasted_raw, std::string_view pasted_key, std::string_view field_raw,
              std::string_view field_key);
std::string collapse_spaces(std::string_view text);
bool has_foreign_box_chars(std::string_view span, std::string_view pasted);

// UTF-16 length of UTF-8 text, and the byte offset where `units` UTF-16
// units of it end (the text's size beyond its end).
std::int64_t utf16_length(std::string_view utf8);
std::size_t byte_offset_of_utf16(std::string_view utf8, std::int64_t units);
// UTF-16 to UTF-8, unpaired surrogates as U+FFFD.
std::string utf8_of(std::u16string_view text);
std::u16string utf16_of(std::string_view utf8);

// The pure core: the window's text, where the window starts in the field,
// where the paste is expected to start (both UTF-16 units in the field).
SpanRead find_in_window(std::string_view window, std::int64_t window_start, std::int64_t expected_start,
                        std::string_view pasted);

}  // namespace sorvi::auto_rett
