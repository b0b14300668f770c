#pragma once
#include <string_view>

namespace polish::guard {

// The hesitation sounds the piece prompt names: eh, hm, uh, mm, ehm, øh, hmm,
// uhm, øhm, exactly as written (lower case, compared byte for byte).
bool is_filler_sound(std::string_view word);

}  // namespace polish::guard
