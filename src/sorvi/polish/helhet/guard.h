#pragma once
// The guard driver: the sentence-level guard, then the rewrite's swaps,
// deletions and insertions that the second hearing supports (a second run
// with them accepted), then full stops that split a sentence after a
// conjunction are taken out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/polish/helhet/base.h"

namespace polish::helhet {

struct GuardVerdict {
    std::string text;
    std::uint64_t sentences_total = 0, sentences_kept = 0, salvaged = 0;
    std::uint64_t heard = 0;  // hearing-confirmed pairs
    std::uint64_t etter = 0;  // full stops removed
};

GuardVerdict guard_text(std::string_view dictated, std::string_view polished, const GuardContext& ctx,
                        const std::vector<std::string>& protected_names, std::string_view hearing, bool has_hearing);

// Numbers, negations and word-list words are never taken from the hearing.
bool is_protected_word(const GuardContext& ctx, std::string_view lower_word);

// Full stops after a conjunction that split a sentence; returns the count.
std::uint64_t repair_split_sentences(std::string& text, const std::vector<std::string>& protected_names);

namespace vakt5 {
// The word before the first index and after the last.
std::pair<std::optional<std::string>, std::optional<std::string>> neighbours(const WordList& words,
                                                                             const std::vector<std::size_t>& indices);
}  // namespace vakt5

}  // namespace polish::helhet
