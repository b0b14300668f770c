// The user's word list in the text engine: its entries and their JSON form,
// the built-in standard list, the compiled dictionary with its near-match
// index, and the two dictionary stages of the clean pass (the exact
// replacement of snippets, and `Dictionary::apply`).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sorvi_text/pattern.h"

namespace sorvi_text::dict {

enum class DictKind : std::uint8_t { Ord = 0, Erstatt = 1, Tekstbit = 2 };
enum class DictScope : std::uint8_t { Personlig = 0 };
enum class DictSource : std::uint8_t { Manuell = 0, Rettet = 1, Import = 2 };

// One word-list entry, fields in their written order.
struct DictEntry {
    std::string id;
    DictKind kind = DictKind::Ord;
    std::vector<std::string> spoken;  // how the recogniser writes what is said
    std::string written;
    bool enabled = true;
    DictScope scope = DictScope::Personlig;
    DictSource source = DictSource::Manuell;
    std::int64_t added = 0;  // Unix seconds
    bool operator==(const DictEntry&) const = default;
};

// A JSON array of entry objects with all eight keys (unknown keys skipped,
// a repeated key refused), in the order given; the error names the field or
// variant, with line and column.
std::expected<std::vector<DictEntry>, std::string> parse_entries(std::string_view json);

// The built-in standard list: 32 names and products, as JSON.
std::string_view standard_list_json();

// One rule of the dictionary: a compiled, case-insensitive pattern for one
// phrase, tried only when the text holds `needle`.
struct CompiledRule {
    std::string needle;   // the phrase's first word, lower case
    std::string written;  // as stored
    std::shared_ptr<const Pattern> pattern;
    bool from_written = false;  // the phrase is the written form itself
    bool snippet = false;       // a line break, or longer than 60 characters
    DictKind kind = DictKind::Ord;
};

struct NearWord {
    std::string written;
    std::u32string target_chars;
    std::string target;
    std::string sound_key;
};

struct WordPair {
    std::string written;
    std::string key;
};

struct LowerFirstRule {
    std::shared_ptr<const Pattern> pattern;  // "\bIPhone(\p{Ll}{0,4})\b"
    std::string written;
};

struct NearCandidate {
    std::string written;
    std::string key;  // extended sound key of the glued form
    std::u32string consonants;
    std::u32string vowels;
    bool starts_with_vowel = false;
    bool spelling = false;  // may also be found by spelling distance
};

struct SoundPattern {
    std::string written;
    std::shared_ptr<const Pattern> short_pattern;  // windows of one or two words
    std::shared_ptr<const Pattern> long_pattern;   // windows of three or four words
};

// Everything the word list teaches, worked out once when it changes.
struct NearIndex {
    std::vector<CompiledRule> rules;        // phrases of "Ord" and "Erstatt", longest first
    std::vector<CompiledRule> exact_rules;  // spoken forms of "Tekstbit", longest pattern first
    std::vector<NearWord> near_words;
    std::vector<WordPair> compounds;
    std::vector<std::string> name_words;
    std::vector<LowerFirstRule> lower_first_rules;
    std::vector<NearCandidate> near_candidates;
    std::vector<SoundPattern> sound_patterns;
    std::vector<WordPair> homonyms;
    std::unordered_set<std::string> index_words;
    std::unordered_set<std::string> user_words;
};

// One spoken form the clean pass's exact step replaces.
struct ExactEntry {
    std::string key;      // tested for containment in the lower-cased text
    std::string written;  // replaces a match
    std::shared_ptr<const Pattern> pattern;
    bool whole_only = false;  // replaces only a dictation that is this form alone
};

struct ExactResult {
    std::string text;
    std::uint32_t count = 0;
};

// The compiled word list: the user's entries and the index built from them
// merged with the built-in standard list. Immutable once built.
class Dictionary {
 public:
    // No entries and no built-in entries: a dictionary that changes nothing.
    Dictionary() = default;
    // Merges `entries` with the standard list and builds the index.
    explicit Dictionary(std::vector<DictEntry> entries);

    const std::vector<DictEntry>& entries() const { return entries_; }
    const NearIndex& index() const { return index_; }

    // Homonym names, spoken-form rules, hyphenated spellings and near
    // matches of words and word runs, in that order.
    std::string apply(std::string_view text) const;

    static ExactResult replace_exact(const std::vector<ExactEntry>& entries, std::string_view text);

 private:
    std::vector<DictEntry> entries_;
    NearIndex index_;
};

// "ikke " or "ikkje " right before the span, or " med " and a one-letter word after it.
bool in_skip_context(std::string_view text, std::size_t start, std::size_t end);
// In a skip context, and the text already holds `written` (or it less a final "s").
bool blocked_by_context(std::string_view text, std::size_t start, std::size_t end, std::string_view written);

}  // namespace sorvi_text::dict

namespace sorvi_text::near {

// The first candidate that sounds like `word` (lower case), or is spelled
// close to it; `glued` tells that the word is two words written together.
std::optional<std::string> find_near_candidate(std::span<const dict::NearCandidate> candidates, std::string_view word,
                                               bool glued);

}  // namespace sorvi_text::near
