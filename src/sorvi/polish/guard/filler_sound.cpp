/*
 * Looks the word up in a fixed list of nine sounds; `ehm` matches but `Ehm` does not, so callers
 * lower-case first.
 */
#include "sorvi/polish/guard/filler_sound.h"

#include <array>

namespace polish::guard {

bool is_filler_sound(std::string_view word) {
    static constexpr std::array<std::string_view, 9> kSounds = {"eh",  "hm", "uh",  "mm", "ehm",
                                                                "øh", "hmm", "uhm", "øhm"};
    for (auto s : kSounds)
        if (word == s) return true;
    return false;
}

}  // namespace polish::guard
