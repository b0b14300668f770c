// Spoken-language clean-up: hesitation sounds, discourse words, spoken
// corrections, repeats, stutters, fragments and split compounds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sorvi_text {

// What the spoken clean stage resolved, for the caller's counters.
struct RestartTally {
    std::uint32_t count = 0;
    bool changed = false;
    void raise() {
        ++count;
        changed = true;
    }
};

}  // namespace sorvi_text

namespace sorvi_text::clean {

// One hesitation sound (eh, ehm, øh, æh, uh, hm, mm, mhm, ee), case by letter.
inline constexpr std::string_view HESITATION =
    "(?:[eE]+[hH]+[mM]*|[eE][hH][mM]+|[øØ]+[hH]+[mM]*|[æÆ]+[hH]+[mM]*|[uU]+[hH]+[mM]*|[hH]+[mM]+|[mM]{2,}|[mM][hH][mM]|ee+|EE+)";
// Sounds accepted only between commas or in a hyphen chain.
inline constexpr std::string_view HESITATION_SHORT = "(?:em|m)";

// True when some maximal run of letters and digits, 1 to 6 bytes long, is
// wholly a hesitation sound.
bool has_hesitation(std::string_view text);

// Removes hesitation sounds, keeping the sentence's commas and full stops.
std::string remove_hesitations(std::string_view text);

}  // namespace sorvi_text::clean
