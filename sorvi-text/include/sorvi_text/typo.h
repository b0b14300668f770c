// Proper-name capitals and the built-in name sets behind them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sorvi_text::typo {

// The 69 built-in place names, lower case.
extern const std::array<std::string_view, 69> GAZETTEER;
// Lower-case proper names: the gazetteer and the built-in proper-name list.
const std::unordered_set<std::string>& proper_names();

// Capitals for known names mid-sentence, and a comma between two
// neighbouring place names. `extra_names` count as names too and override
// `user_words` (the words the user's dictionary writes, left alone).
std::string capitalize_names(std::string_view text, const std::vector<std::string>& extra_names,
                             const std::unordered_set<std::string>& user_words);

}  // namespace sorvi_text::typo
