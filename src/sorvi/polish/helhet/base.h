#pragma once
// What the whole-text guards share: the cleaned texts, their words and gaps,
// the weighted word alignment of the dictated text with the rewrite, its
// changes and aligned sentences, and the word predicates and Norwegian
// sound-alike comparison the guards apply. All pure functions.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sorvi/polish/text/prompts.h"

namespace polish::helhet {

using WordList = std::vector<std::string>;

struct WordSpan {
    std::string text;
    std::size_t start = 0, end = 0;  // bytes, end exclusive
    bool operator==(const WordSpan&) const = default;
};

enum class OpKind : std::uint8_t { Same = 0, FillerDropped = 1, Replaced = 2, Deleted = 3, Inserted = 4 };

// A step that takes no polished word holds the position of the next one in
// `polished`; an insertion holds the next dictated word in `dictated`.
struct AlignOp {
    std::uint64_t dictated = 0;
    OpKind kind = OpKind::Same;
    std::uint64_t polished = 0;
    bool operator==(const AlignOp&) const = default;
};

struct Change {
    std::vector<std::size_t> dictated, polished;  // ascending
    std::size_t insert_at = 0;
    std::size_t first_step = 0;
    bool operator==(const Change&) const = default;
};

// Word ranges, ends exclusive; the sentences tile both word lists.
struct Sentence {
    std::size_t dictated_start = 0, dictated_end = 0, polished_start = 0, polished_end = 0;
    bool operator==(const Sentence&) const = default;
};

// What the removal check reads, and the two fields it writes as it goes.
struct WindowView {
    WordList dictated_lower;
    std::vector<std::string> dictated_gaps;
    std::vector<std::pair<std::size_t, std::size_t>> matched;  // (dictated, polished), step order
    std::vector<std::string> polished_gaps;
    std::set<std::size_t> odd_words;
    std::size_t removal_start = 0;
    std::set<std::size_t> removed_negations;
};

struct Alignment {
    std::string dictated, polished;  // cleaned
    std::vector<WordSpan> dictated_words, polished_words;
    WordList dictated_lower, polished_lower;
    std::vector<std::string> dictated_gaps, polished_gaps;
    std::vector<AlignOp> steps;
    std::vector<std::optional<std::size_t>> dictated_to_polished, polished_to_dictated;
    WindowView window;
    std::vector<Sentence> sentences;
    std::vector<Change> changes;
};

// The vocabulary as the guards use it.
struct GuardContext {
    std::vector<std::string> terms;                     // written forms, input order
    std::map<WordList, std::string> term_by_tokens;     // lower words -> written form
    std::set<std::string> term_words;                   // every lower word of every term
    std::map<WordList, std::set<WordList>> spoken_to_written;
};
GuardContext make_guard_context(const std::vector<VocabularyEntry>& terms);
// Lower-cased written forms (empty ones too) and "vokra", sorted, unique.
std::vector<std::string> protected_names(const std::vector<VocabularyEntry>& terms);

using ConfirmedPairs = std::set<std::pair<WordList, WordList>>;

// The model's answer without surrounding blanks, <tekst> tags and one
// wrapping pair of each kind of quote.
std::string clean_polished(std::string_view text);

std::vector<WordSpan> words(std::string_view text);
std::vector<std::string> gaps(std::string_view text, const std::vector<WordSpan>& words);
WordList lower_words(std::string_view text);

// None when either text has no words.
std::optional<Alignment> build_alignment(std::string_view dictated, std::string_view polished);

// Byte spans of the sentence-ending runs of . ! ? followed (after closing
// quotes or brackets) by white space.
std::vector<std::pair<std::size_t, std::size_t>> sentence_ends(std::string_view text);
int gap_kind(std::string_view gap);      // 1 sentence end, 2 line feed or colon, else 0
int gap_strength(std::string_view gap);  // 4 line feed, 3 sentence end, 2 : ;, 1 comma, 0

// Word shapes.
bool is_all_caps(std::string_view word);
bool starts_with_capital(std::string_view word);
bool starts_lowercase(std::string_view word);
bool is_lowercase_word(std::string_view word);
bool is_title_case(std::string_view word);
std::string capitalize(std::string_view word);
std::string decapitalize(std::string_view word);

// Word classes.
bool is_number_like(std::string_view word);
WordList number_words(const WordList& words);
std::set<std::string> pronouns_in(const WordList& words);
std::string compact_join(const WordList& words);

// Sound and spelling.
std::string normalize_word(std::string_view word);
std::string phonetic_key(std::string_view word);
double phonetic_distance(std::string_view a, std::string_view b);
double normalized_levenshtein(std::string_view a, std::string_view b);
double similarity(std::string_view a, std::string_view b);
bool sounds_alike(std::string_view a, std::string_view b);
std::string sequence_key(const WordList& words);
double sequence_similarity(const WordList& a, const WordList& b);
std::string collapse_repeats(std::string_view text);

namespace base {
// An upper-case letter after the first character.
bool has_inner_capital(std::string_view word);
}  // namespace base

}  // namespace polish::helhet
