#pragma once
// Whether a run of dictated words the rewrite leaves out may go: hesitation
// sounds, fillers, stutters, restarts and spoken self-corrections may; every
// other loss of words is refused with a reason code.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "sorvi/polish/helhet/base.h"

namespace polish::helhet::vakt2 {

enum class RemovalKind : std::uint8_t {
    Repetition = 0,
    Restart = 1,
    OddWords = 2,
    Correction = 3,
    FillerSounds = 4,
    FillerWords = 5,
};

struct RemovalVerdict {
    std::vector<RemovalKind> kinds;  // empty when refused
    bool ok = false;
    std::string_view reason;  // empty when accepted
};

// Judges dictated words [start, end). A top-level call (nested false) sets
// the window view's removal_start; an accepted negated correction adds its
// "ikke" to removed_negations.
RemovalVerdict judge_removal(Alignment& a, std::size_t start, std::size_t end, bool nested);

// "negasjon", "tall", "merke_uten_rettelse" or "ord_fjernet".
std::string_view classify_removed(const WordList& words);

bool is_negation(std::string_view word);
bool is_function_word(std::string_view word);
bool is_content_word(std::string_view word);
bool is_discourse_particle(std::string_view word);
// "num", "aux", "pron", "det", "konj", "prep", "adv" or "innhold".
std::string_view word_class(std::string_view word);
// A restated form of a dictated word (a longer compound, a cut-off, a sound-alike).
bool is_close_variant(std::string_view dictated, std::string_view restated);

}  // namespace polish::helhet::vakt2
