#pragma once
// The word guard's sentence pass: each aligned sentence keeps its rewrite
// only when no change in it was refused, its own checks pass and the text's
// budget of sound-alike corrections allows it; otherwise the dictated
// wording stands.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/polish/helhet/base.h"

namespace polish::helhet::vakt2 {

struct WordGuardResult {
    std::string text;
    std::vector<std::uint8_t> kept;                       // per sentence
    std::vector<std::optional<std::string_view>> reasons;  // per sentence, empty when kept
    std::uint64_t sentences_total = 0, sentences_kept = 0;
};

WordGuardResult guard_sentences(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                                const ConfirmedPairs& confirmed);

// The dictated and polished slices of sentence j, each with its gap after.
std::pair<std::string_view, std::string_view> sentence_texts(const Alignment& a, std::size_t j);
// ("tankestrek", dash), ("rett_anforsel", straight quote), ("ellipse", ... or …).
std::vector<std::pair<std::string_view, bool>> typography_marks(std::string_view text);
// < > [ ] { } | \ ^ ~ `
bool has_odd_char(std::string_view text);
std::size_t count_negations(std::string_view text);
// The smallest score; infinity for none.
double min_score(const std::vector<std::pair<double, std::uint64_t>>& scores);

}  // namespace polish::helhet::vakt2
