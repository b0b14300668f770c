// Sound keys and the known-word test that the dictionary compares words
// with: how a word sounds (its sound keys, consonant skeleton and vowel
// pattern) and whether it is a common word.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace sorvi_text::near {

// A set of lower-case words, built once from one word a line.
class WordSet {
 public:
    WordSet() = default;
    // Lines of `text` ("\r\n" or "\n"); empty lines and "#" lines are skipped.
    // The set refers to `text`, which must outlive it.
    static WordSet from_lines(std::string_view text);

    // Exact membership of `word` as passed: no lower-casing, no stripping.
    bool contains(std::string_view word) const { return words_.contains(word); }
    bool empty() const { return words_.empty(); }
    std::size_t size() const { return words_.size(); }

 private:
    std::unordered_set<std::string_view> words_;
};

// The process-wide known-word set (the embedded word table), built on first use.
const WordSet& builtin_words();

// The word is in the known-word set, or it ends in one of the inflection
// endings (s, en, et, er, ene, ens, ets, ers, a, e, ere, este, t) and the
// rest, longer than 2 characters, is. Exact: callers pass lower case.
bool is_known_word(std::string_view word);

// The sound key: spelling pairs folded ("ph" f, "ch" k, "aa" å, ...), foreign
// letters mapped (c, q, w, x, y, z), repeated letters collapsed, and a final
// "e" of a key longer than 5 characters dropped ("philippe": "filip").
std::string sound_key(std::string_view word);
// The sound key with "dj" j, "ge" je and "gi" ji ("dagen": "dajen").
std::string extended_sound_key(std::string_view word);
// The non-vowel letters of the extended key, a repeat of the last one
// taken skipped ("thomas": "tms").
std::u32string consonant_skeleton(std::string_view word);
// The first vowel of each vowel run of the extended key, folded to
// a, e, i, o, u ("xylofon": "ioo").
std::u32string vowel_pattern(std::string_view word);
// The first character is one of "aeiouyæøåéèöäü".
bool starts_with_vowel(std::string_view word);

}  // namespace sorvi_text::near

namespace sorvi_text::dict {
// Equal lengths differing in one position or in one swapped neighbour pair,
// or lengths one apart where one removal gives the shorter; equal is false.
bool one_edit_apart(std::u32string_view a, std::u32string_view b);
}  // namespace sorvi_text::dict

namespace sorvi_text::testing {

// For tests: the known-word set is `words` while this lives, in place of the
// embedded table. Not for concurrent use with readers on other threads.
class ScopedKnownWords {
 public:
    ScopedKnownWords(std::initializer_list<std::string_view> words);
    ~ScopedKnownWords();
    ScopedKnownWords(const ScopedKnownWords&) = delete;
    ScopedKnownWords& operator=(const ScopedKnownWords&) = delete;

 private:
    std::string text_;
    std::unique_ptr<near::WordSet> set_;
    const near::WordSet* previous_;
};

}  // namespace sorvi_text::testing
