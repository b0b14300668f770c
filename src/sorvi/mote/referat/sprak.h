#pragma once
// The language a meeting's transcript reads as. The minutes' prompts and
// patterns are Norwegian: a meeting held in another language gets its
// decisions and tasks as main points, and its page says so.
#include <string_view>
#include <vector>

namespace sorvi::mote::referat {

// Whether the texts read as another language than Norwegian (bokmål or
// nynorsk), by the common small words of each language they hold (up to the
// first 5,000 words): another language's count at least 12 and above
// Norwegian's by a tenth of it, and by 3 at least. Too few such words to
// tell is not another language, nor is a Danish or Swedish text whose words
// are mostly those it shares with Norwegian.
bool other_language(const std::vector<std::string_view>& texts);

}  // namespace sorvi::mote::referat
