#pragma once
// The sentence-level guard: after the word guard's sentence pass it rebuilds
// the sentences that fell back to the dictated wording from the accepted
// changes and the dictated words of the refused ones, keeps a rebuild only
// when the whole text then passes, and puts back one-word terms the rewrite
// wrote in a spoken form.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/polish/helhet/base.h"
#include "sorvi/polish/helhet/word_guard.h"

namespace polish::helhet::vakt2 {

struct SentenceContext {
    Alignment alignment;
    std::vector<WordVerdict> verdicts;
    std::vector<std::string> dictated_gaps;  // abbreviation dots removed
    std::set<std::size_t> dictated_dots;
    std::vector<std::string> polished_gaps;
    std::set<std::size_t> polished_dots;
    std::set<std::string> names;  // lower-case words that keep their capital
};

struct SentencePassResult {
    std::string text;
    std::vector<std::uint8_t> kept;
    std::vector<std::optional<std::string_view>> reasons;
    std::uint64_t sentences_total = 0, sentences_kept = 0;
    std::uint64_t salvaged = 0;
};

SentencePassResult sentence_guard(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                                  const ConfirmedPairs& confirmed);
std::optional<SentenceContext> prepare(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                                       const ConfirmedPairs& confirmed);
std::optional<std::string> repair_sentence(SentenceContext& c, std::size_t k, bool strict);

std::pair<std::vector<std::string>, std::set<std::size_t>> strip_abbreviation_dots(
    const std::vector<WordSpan>& words, const std::vector<std::string>& gaps);
// Indices of [start, end) inside windows the removal check lets go as
// repetitions, odd words or fillers.
std::set<std::size_t> clean_windows(Alignment& a, std::size_t start, std::size_t end);
std::string demote_gap(std::string_view gap, std::string_view reference);
std::string keep_spacing(std::string_view gap, std::string_view reference);
std::vector<std::pair<std::size_t, std::size_t>> word_spans(std::string_view text);
WordList span_lower_words(std::string_view text);

}  // namespace polish::helhet::vakt2
