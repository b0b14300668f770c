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

// The filler-stage gate under the clean-up stage's name.
inline bool has_filler_word(std::string_view text) { return has_hesitation(text); }

// Whether the comma stays where a hesitation sound stood between two words
// with a comma on each side ("vi, eh, jeg tror" keeps it, "på, eh, mandag"
// does not): `before` and `after` are the two words, `next` the word that
// follows `after` (its marks are ignored).
bool comma_stays_at_hesitation(std::string_view before, std::string_view after, std::string_view next);

// A spoken mark or layout word ("spørsmålstegn", "punktum", "ny linje"'s
// "linje"): a hesitation after it leaves no comma, the mark is the
// sentence's own.
bool is_spoken_mark_word(std::string_view word);

// A sound that is also a unit ("mm") after a number, in digits or in words
// ("5 mm", "fem mm"): a measure, no hesitation.
bool unit_after_number(std::string_view word, std::string_view sound);

// Removes hesitation sounds, keeping the sentence's commas and full stops.
std::string remove_hesitations(std::string_view text);
// The same on a text whose numbers are still spoken words: a sound that is
// also a unit stays after a number word ("fem mm") as after digits ("5 mm").
std::string remove_hesitations_before_numbers(std::string_view text);

// The spoken clean stage of the strongest mode: discourse words, spoken
// corrections, restarts, repeats, stutters, fragments and split compounds.
// Each resolved correction or restart raises `tally`.
std::string clean_spoken(std::string_view text, RestartTally& tally);

// Repeated word groups, a conjunction repeated across a full stop, and a
// restarted sentence opening, at most 64 edits.
std::string collapse_repeated_phrases(std::string_view text);

inline std::string collapse_repeats(std::string_view text) { return collapse_repeated_phrases(text); }

// True exactly for the 24 short function words (i, å, og, at, ... når).
bool is_short_function_word(std::string_view word);

namespace steps {
// Steps of the spoken clean stage, exposed for their own tests.
std::string repeats_and_fragments(std::string_view text, RestartTally& tally);
std::string compounds_and_forms(std::string_view text);
}  // namespace steps

}  // namespace sorvi_text::clean
