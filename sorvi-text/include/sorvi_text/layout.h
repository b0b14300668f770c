// Line tests of the layout rules that the clean pass consults.
#pragma once

#include <string>
#include <string_view>

namespace sorvi_text::layout {

// The family and group words a greeting may name ("mamma|pappa|...").
const std::string& family_words();

// "- " at the start, or digits only before the first ". " (the whole line
// when it has none).
bool is_list_line(std::string_view line);
// The list-line test on the last line of a text that holds a line feed; an
// empty last line and one that begins with ". " count as well.
bool ends_with_list_line(std::string_view text);
// The closing full stop must not be added: the text ends with a list line.
bool stop_exempt(std::string_view text);
// A line that is only a greeting ("Hei Kari", "Kjære alle sammen").
bool is_greeting_line(std::string_view text);
// Whether punctuated text wants a closing full stop.
bool wants_stop(std::string_view text);
// "mvh", "Mdh." and the like become "Mvh."; any other phrase gets a capital.
std::string normalize_signoff(std::string_view phrase);

}  // namespace sorvi_text::layout
