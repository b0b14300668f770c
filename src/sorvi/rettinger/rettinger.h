#pragma once
// Word-list suggestions from the owner's corrections in the history: the
// pure builder over (dictated, corrected) pairs, the dismissed keys kept in
// "ordforslag-avvist.json", and the two commands of the word-list screen.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/dict_store/shared.h"

namespace managers::history {
class HistoryManager;
}

namespace sorvi::rettinger {

using dict_store::Entries;
using dict_store::SorviDictKind;

// One Ordliste suggestion, in the shape the screen reads.
struct DictSuggestion {
    std::string word;               // The written form.
    std::uint32_t times = 0;        // How often it was corrected.
    SorviDictKind kind = SorviDictKind::ord;  // `erstatt` with the heard form, or `ord` for a name.
    std::vector<std::string> spoken;  // The heard form (empty for `ord`).
    bool strong = false;            // Seen twice or more, or a name or an acronym.
    bool operator==(const DictSuggestion&) const = default;
};
STRICT_JSON_RECORD(DictSuggestion, SJ_FIELD(word), SJ_FIELD(times), SJ_FIELD(kind), SJ_FIELD(spoken), SJ_FIELD(strong))

struct Token {
    std::string raw;
    std::string lower;
    bool sentence_start = false;
};

struct CorrectionPair {
    std::string dictated;
    std::string corrected;
};

inline constexpr std::size_t kMaxSuggestions = 12;
inline constexpr std::uint64_t kMaxCells = 400'000;

std::vector<Token> tokenize(std::string_view text);
bool is_number_word(std::string_view lower);
bool is_negation_word(std::string_view lower);
bool is_acronym(std::string_view raw);
bool is_common_word(std::string_view lower);

// Pairs newest correction first; at most twelve suggestions in display order.
std::vector<DictSuggestion> build_suggestions(const std::vector<CorrectionPair>& pairs, const Entries& entries,
                                              const std::set<std::string>& dismissed);

// "<heard>" ">" "<written>", each trimmed and lower-cased.
std::string suggestion_key(std::string_view written, const std::optional<std::string>& heard);

// The word lists' handle and the history's manager.
struct SuggestionApp {
    dict_store::WordListApp words;
    std::function<std::shared_ptr<managers::history::HistoryManager>()> history;
};

// The dismissed suggestions' keys. Of a file that does not read whole, each
// that still reads, once the file is kept aside (and told); none when it
// could not be kept aside.
std::optional<std::set<std::string>> load_rejected(const dict_store::WordListApp& app);
Entries load_owner_entries(const dict_store::WordListApp& app);
// The owner's correction pairs, newest correction first.
std::expected<std::vector<CorrectionPair>, std::string> correction_pairs(const SuggestionApp& app);

// The Ordliste suggestions from the owner's corrections in History.
std::expected<std::vector<DictSuggestion>, std::string> sorvi_dict_suggestions(const SuggestionApp& app);
std::expected<void, std::string> sorvi_dict_suggestion_dismiss(const dict_store::WordListApp& app,
                                                               const std::string& word,
                                                               const std::optional<std::string>& spoken);

}  // namespace sorvi::rettinger
