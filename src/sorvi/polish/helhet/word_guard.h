#pragma once
// The word-level guard: one verdict per change of the alignment, accepting
// compound joins, known terms, written-form changes and sound-alike swaps,
// and refusing every other change of meaning with a reason code.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "sorvi/polish/helhet/base.h"

namespace polish::helhet::vakt2 {

struct WordVerdict {
    std::optional<std::string_view> reason;  // empty when accepted
    std::uint64_t count = 0;  // swaps accepted as sound-alike or written-form corrections
    double score = 1.0;       // their lowest similarity when count > 0
    bool ok = true;
};

std::vector<WordVerdict> judge_changes(Alignment& a, const GuardContext& ctx, const ConfirmedPairs& confirmed);
// The polished words bring pronouns, and not the dictated ones.
bool pronoun_swapped(const WordList& dictated, const WordList& polished);
WordVerdict judge_replacement(const WordList& dictated, const WordList& polished, const GuardContext& ctx);

}  // namespace polish::helhet::vakt2
