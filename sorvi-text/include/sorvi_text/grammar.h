// Grammar phrases: the infinitive marker, past "når", de/dem, stressed "én".
#pragma once

#include <string>
#include <string_view>

namespace sorvi_text::grammar {

// "og" before an infinitive, "når" for a single past event, de/dem forms.
std::string fix_phrases(std::string_view text);
// The stressed numeral "én" where "en" means one.
std::string stress_en(std::string_view text);

}  // namespace sorvi_text::grammar
