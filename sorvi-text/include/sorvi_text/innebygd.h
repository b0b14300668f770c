// The built-in vocabulary: how products, places and first names are
// written, and the stage that writes them where the context is clear.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sorvi_text::innebygd {

enum class VocabKind : std::uint8_t { Place = 0, FirstName = 1, Product = 2 };
enum class RuleKind : std::uint8_t { Always, Context, Verb };

struct VocabRule {
    RuleKind kind = RuleKind::Always;
    std::vector<std::string> words;  // context words (lower case) of a Context rule
};

struct VocabEntry {
    std::vector<std::string> tokens;  // the spoken form, lower-cased, cut into word tokens
    std::string written;
    VocabRule rule;
    VocabKind kind = VocabKind::Place;
};

struct Vocabulary {
    // Single-token spoken forms by their lower-cased word.
    std::unordered_map<std::string, VocabEntry> words;
    // Multi-token spoken forms by their first token, longest first, else in list order.
    std::unordered_map<std::string, std::vector<VocabEntry>> phrases;
};

// The process-wide vocabulary, built from the built-in lists on first use.
const Vocabulary& vocabulary();

// An entry of vocabulary() as the build wrote it down: the stages look
// words up in these records, not in maps the first text would have to build.
struct VocabRecord {
    std::string_view key;  // the word, or a phrase's first token
    std::span<const std::string_view> tokens;
    std::string_view written;
    RuleKind rule = RuleKind::Always;
    std::span<const std::string_view> context;  // the rule's context words
    VocabKind kind = VocabKind::Place;
};
// vocabulary().words' entry of `lower`, or null.
const VocabRecord* vocabulary_word(std::string_view lower);
// vocabulary().phrases' list for the first token `lower`, in its order.
std::span<const VocabRecord> vocabulary_phrases(std::string_view lower);
// The records of a vocabulary: its words, then its phrases, each by key in
// byte order (a key's phrases in list order). They point into `vocab`
// and `storage`.
struct VocabRecords {
    std::vector<VocabRecord> words, phrases;
    std::vector<std::vector<std::string_view>> storage;
};
VocabRecords records_of(const Vocabulary& vocab);
// Adds the rows of one list (written TAB rule TAB other forms) to `vocab`.
void load_table(Vocabulary& vocab, std::string_view table, VocabKind kind);

// Second parts that make a hyphenated compound a known context for a name.
extern const std::array<std::string_view, 102> SAMMENSETNING;

struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// True when the byte span is glued to a technical neighbour (address, path, handle).
bool in_technical_token(std::string_view text, std::size_t start, std::size_t end);

// Whether an entry's rule accepts the token at `index` of `spans`.
bool rule_allows(std::string_view text, const std::vector<Span>& spans, std::size_t index, const VocabRule& rule,
                 VocabKind kind, bool compound);
// The same for a record's rule.
bool rule_allows(std::string_view text, const std::vector<Span>& spans, std::size_t index, const VocabRecord& record,
                 bool compound);

// The built-in vocabulary stage. `user_words` (lower case) are left alone;
// with `plain`, products said in lower case stay as said.
std::string apply_vocabulary(std::string_view text, const std::unordered_set<std::string>& user_words, bool plain);

// Final pass: a capitalised word whose built-in spelling begins with a small
// letter gets that spelling back ("Iphone" -> "iPhone"), even at a sentence start.
std::string apply_builtin_names(std::string_view text, const std::unordered_set<std::string>& user_words);

}  // namespace sorvi_text::innebygd
