/*
 * Pins the sound keys of a word, the one-edit comparison and the known-word lookup to tables of
 * inputs and expected results. The key tests depend on their arguments alone. The known-word tests
 * share the table behind builtin_words(): one puts three words in its place, the other needs the
 * shipped table back.
 */
#include <gtest/gtest.h>

#include <string>

#include "sorvi_text/near.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::near {
namespace {

// Skeletons, vowel patterns and the edit-test words are UTF-32, so they are turned into UTF-8 to
// compare with the narrow literals or to print on failure.
std::string utf8_of(const std::u32string& s) {
    std::string out;
    for (const char32_t c : s) append_utf8(out, c);
    return out;
}

TEST(SoundKeys, Table) {
    const struct {
        const char* word;
        const char* key;
        const char* extended;
        const char* consonants;
        const char* vowels;
    } rows[] = {
        {"philippe", "filip", "filip", "flp", "ii"},
        {"chatgpt", "katgpt", "katgpt", "ktgpt", "a"},
        {"cecilie", "sesili", "sesili", "sl", "eii"},
        {"rizar", "risar", "risar", "rsr", "ia"},  // z is s: the algorithm, not the «veziv» of one example
        {"spise", "spise", "spise", "sps", "ie"},   // a key of 5 characters keeps its final e
        {"thomas", "tomas", "tomas", "tms", "oa"},
        {"dagen", "dagen", "dajen", "djn", "ae"},
        {"xylofon", "ksilofon", "ksilofon", "kslfn", "ioo"},
        {"aasmund", "åsmund", "åsmund", "smnd", "ou"},
        {"quiz", "kvis", "kvis", "kvs", "i"},
        {"cykel", "sikel", "sikel", "skl", "ie"},
        {"djerv", "djerv", "jerv", "jrv", "e"},
        {"", "", "", "", ""},
    };
    // The consonants follow the extended key, not the plain one: "dagen" has the key "dagen" but
    // extends to "dajen" and gives "djn". Vowels are folded too, so "aasmund" (å, u) gives "ou".
    for (const auto& r : rows) {
        EXPECT_EQ(sound_key(r.word), r.key) << r.word;
        EXPECT_EQ(extended_sound_key(r.word), r.extended) << r.word;
        EXPECT_EQ(utf8_of(consonant_skeleton(r.word)), r.consonants) << r.word;
        EXPECT_EQ(utf8_of(vowel_pattern(r.word)), r.vowels) << r.word;
    }
    EXPECT_TRUE(starts_with_vowel("øl"));
    EXPECT_FALSE(starts_with_vowel("bil"));
    EXPECT_FALSE(starts_with_vowel(""));
}

TEST(SoundKeys, OneEditApart) {
    const struct {
        const char32_t* a;
        const char32_t* b;
        bool apart;
    } rows[] = {
        {U"abcde", U"abcde", false}, {U"abcde", U"abdce", true},  {U"abcde", U"abcd", true},
        {U"abcde", U"abc", false},   {U"abcde", U"xbcdy", false}, {U"abcde", U"abxde", true},
        {U"abcd", U"abcde", true},   {U"", U"a", true},           {U"ab", U"ba", true},
        {U"abcde", U"bacdf", false},
    };
    // One edit is an insertion, a deletion, a substitution or a swap of two neighbours; equal
    // words are not one edit apart. "abcde" against "bacdf" needs a swap and a substitution, so it
    // is false.
    for (const auto& r : rows) EXPECT_EQ(dict::one_edit_apart(r.a, r.b), r.apart) << utf8_of(r.a) << " " << utf8_of(r.b);
}

TEST(KnownWords, ExactWithOneEnding) {
    // The replacement lasts as long as this object, so it must stay a named local. "ab" is listed
    // so that "abs" fails on its stem length and not for lack of a stem.
    const testing::ScopedKnownWords words{"hus", "bil", "ab"};
    for (const char* ending : {"s", "en", "et", "er", "ene", "ens", "ets", "ers", "a", "e", "ere", "este", "t"})
        EXPECT_TRUE(is_known_word(std::string("bil") + ending)) << ending;
    EXPECT_TRUE(is_known_word("hus"));
    EXPECT_FALSE(is_known_word("Hus"));      // callers lower-case
    EXPECT_FALSE(is_known_word("abs"));      // the stem must have more than 2 characters
    EXPECT_FALSE(is_known_word("bilane"));   // "ane" is no ending
    EXPECT_FALSE(is_known_word("bilenes"));  // one ending only
    EXPECT_TRUE(builtin_words().contains("bil"));
    // The table holds the stem only; "bils" is known to is_known_word through its ending "s", not
    // by a direct lookup.
    EXPECT_FALSE(builtin_words().contains("bils"));
}

TEST(KnownWords, ShippedTableLoads) {
    const WordSet& set = builtin_words();
    EXPECT_GT(set.size(), 40000u);
    for (const char* w : {"hus", "vennlig", "hyggelig", "møte", "kari", "house", "because"})
        EXPECT_TRUE(set.contains(w)) << w;
    EXPECT_TRUE(is_known_word("husene"));
    EXPECT_FALSE(set.contains("Hus"));
    EXPECT_FALSE(set.contains("#"));
    EXPECT_FALSE(is_known_word("chatgpt"));
}

}  // namespace
}  // namespace sorvi_text::near
