// Greeting names: the word lists and tests that tell a name after "Hei"
// from a family word or an ordinary word, the reader of name lists
// ("Per, Kari og Ola") and the finder of a name that opens an e-mail body.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sorvi_text {
class Pattern;
}

namespace sorvi_text::layout {

extern const std::array<std::string_view, 26> NON_NAME_WORDS;
extern const std::array<std::string_view, 39> FUNCTION_WORDS;
extern const std::array<std::string_view, 173> FIRST_NAMES;
extern const std::array<std::string_view, 67> INTERJECTIONS;
extern const std::array<std::string_view, 43> FAMILY_WORDS;
// Replies that open a sentence and are no names: okei, takk, nei, ok, ja, jo.
extern const std::array<std::string_view, 6> SHORT_REPLIES;
// Words that show that what follows a sign-off phrase is no name.
extern const std::array<std::string_view, 40> SIGNOFF_STOP_WORDS;

// Only "e", "h", "m", "ø", "æ" and shorter than 5 bytes; the empty word too.
bool is_filler_word(std::string_view word);
bool is_family_word(std::string_view word);
// A family word in lower case, any other word capitalised.
std::string name_case(std::string_view word);
// The word, exactly as passed, is in the built-in word set.
bool is_dictionary_word(std::string_view word);
bool looks_like_name(std::string_view word);

struct NameList {
    std::string names;      // separators and names, as they are written
    std::size_t used = 0;   // bytes of the text the list took
};
// Further names after a first one; `text` starts right after that name
// (" og Kari, takk"). The list must end in an " og " item.
std::optional<NameList> more_names(std::string_view text);

struct LeadingName {
    std::string name;
    std::string rest;
};
// A name that opens an e-mail body ("Kari, har du tid?").
std::optional<LeadingName> leading_name(std::string_view text);

// Capitalised names or family words joined by ", " or " og ".
const Pattern& name_list_pattern();
// A greeting, optional addressees, a mark, spaces and the body.
const Pattern& greeting_opening_pattern();

}  // namespace sorvi_text::layout

namespace sorvi_text::tokens {
// The text with its first character lower-cased (full mapping).
std::string lowercase_first(std::string_view text);
}  // namespace sorvi_text::tokens
