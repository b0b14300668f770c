// The guards' text base: cleaning, the word alignment with its changes and
// sentences, odd words, word shapes and classes, and the sound comparison.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi/polish/helhet/base.h"

namespace {

using namespace polish::helhet;
using K = OpKind;
using Idx = std::vector<std::size_t>;

// Checks the text functions the guards are built on, mostly with tables of short Norwegian inputs
// and the exact results expected. build_alignment is the centre: it splits a dictated and a
// polished text into words, pairs them, and gives the steps, changes, sentences and odd words
// checked here. The other tests cover what such comparisons need, from gaps and word shapes to
// keys for how a word sounds. Positions in a text are byte offsets, while positions in an
// alignment count words from 0. The helper here reduces an alignment to the kinds of its steps, so
// a table can list them briefly.
std::vector<K> kinds(const Alignment& a) {
    std::vector<K> out;
    for (const auto& s : a.steps) out.push_back(s.kind);
    return out;
}

TEST(GuardBase, CleaningTheAnswer) {
    // A pair of quotes goes only when it encloses the whole answer: «a» og «b» begins and ends
    // with quotes that belong to different pairs, and stays as it is.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"<tekst>Hei.</tekst>", "Hei."},
        {"  <tekst>\n Hei </tekst>  ", "Hei"},
        {"Hei.</tekst>", "Hei."},  // the end tag goes without a start tag
        {"«Hei.»", "Hei."},
        {"“Han sa «ja».”", "Han sa «ja»."},  // the inner pair was tried first and left
        {"«a» og «b»", "«a» og «b»"},
        {"\"Hei på deg.\"", "Hei på deg."},
        {"\"Han sa \"ja.\"", "\"Han sa \"ja.\""},  // a third straight quote
        {"«\"Hei\"»", "Hei"},                      // each kind once, in order
        {"»", "»"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_polished(in), out) << in;
}

TEST(GuardBase, WordsAndGaps) {
    const std::string text = "Hei, Kari-Anne! Det er 12.30.";
    const auto ws = words(text);
    std::vector<std::string> texts;
    for (const auto& w : ws) texts.push_back(w.text);
    // A hyphen or a full stop inside a word does not split it, so Kari-Anne and 12.30 are one word
    // each.
    EXPECT_EQ(texts, (std::vector<std::string>{"Hei", "Kari-Anne", "Det", "er", "12.30"}));
    // "Hei, " takes bytes 0 to 4, so the word starts at 5; the end, 14, is the byte after its last
    // letter.
    EXPECT_EQ(ws[1].start, 5u);
    EXPECT_EQ(ws[1].end, 14u);
    // Each word has one gap, the text from its end to the next word or to the end of the text.
    // Five words give five gaps.
    EXPECT_EQ(gaps(text, ws), (std::vector<std::string>{", ", "! ", " ", " ", "."}));
    EXPECT_EQ(lower_words(text), (WordList{"hei", "kari-anne", "det", "er", "12.30"}));
}

TEST(GuardBase, NoAlignmentWithoutWordsOnBothSides) {
    // Punctuation alone counts as no words, so "..." and "!?" are treated like an empty text.
    const std::pair<std::string_view, std::string_view> cases[] = {{"", "Hei"}, {"Hei", ""}, {"Hei", "..."}, {"!?", "Hei"}};
    for (const auto& [d, p] : cases) EXPECT_FALSE(build_alignment(d, p)) << d << " / " << p;
}

TEST(GuardBase, StepsAndChanges) {
    struct Case {
        std::string_view dictated, polished;
        std::vector<K> steps;
        // A change holds the dictated words, the polished words, its place among the dictated
        // words, and its first step. When "nå" is added after "jeg kommer" that is no dictated
        // word, polished word 2, place 1 (the last kept word) and step 2.
        std::vector<Change> changes;
    };
    const Case cases[] = {
        {"eh jeg kommer", "jeg kommer", {K::FillerDropped, K::Same, K::Same}, {{{0}, {}, 0, 0}}},
        {"liksom bra", "bra", {K::FillerDropped, K::Same}, {{{0}, {}, 0, 0}}},
        {"vel bra", "bra", {K::Deleted, K::Same}, {{{0}, {}, 0, 0}}},
        // An insertion follows the last kept word; a replacement sits at its word.
        {"jeg kommer", "jeg kommer nå", {K::Same, K::Same, K::Inserted}, {{{}, {2}, 1, 2}}},
        {"nå jeg kommer", "ja nå jeg kommer", {K::Inserted, K::Same, K::Same, K::Same}, {{{}, {0}, 0, 0}}},
        {"jeg kom hjem", "jeg gikk hjem", {K::Same, K::Replaced, K::Same}, {{{1}, {1}, 1, 1}}},
        // Neighbouring removals become one change; the first keeps its place and step.
        {"a eh b c", "a c", {K::Same, K::FillerDropped, K::Deleted, K::Same}, {{{1, 2}, {}, 1, 1}}},
        // A removal beside an insertion does not merge with it.
        {"a b c", "a x c d", {K::Same, K::Replaced, K::Same, K::Inserted}, {{{1}, {1}, 1, 1}, {{}, {3}, 2, 3}}},
    };
    for (const auto& c : cases) {
        auto a = build_alignment(c.dictated, c.polished);
        ASSERT_TRUE(a) << c.dictated;
        EXPECT_EQ(kinds(*a), c.steps) << c.dictated;
        EXPECT_EQ(a->changes, c.changes) << c.dictated;
    }
    auto a = build_alignment("eh jeg kommer", "Jeg kommer.");
    ASSERT_TRUE(a);
    // Case and the final full stop do not matter for Same. The dropped "eh" has no polished
    // partner, so its step carries 0, the polished position reached so far.
    EXPECT_EQ(a->steps, (std::vector<AlignOp>{{0, K::FillerDropped, 0}, {1, K::Same, 0}, {2, K::Same, 1}}));
    // The two maps are each other's inverse for the kept words: dictated 1 is polished 0 and back
    // again. The dropped word has no value.
    EXPECT_EQ(a->dictated_to_polished, (std::vector<std::optional<std::size_t>>{std::nullopt, 0, 1}));
    EXPECT_EQ(a->polished_to_dictated, (std::vector<std::optional<std::size_t>>{1, 2}));
    EXPECT_EQ(a->window.matched, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {2, 1}}));
    EXPECT_EQ(a->polished_gaps, (std::vector<std::string>{" ", "."}));
}

TEST(GuardBase, SentencesCutWhereBothTextsEndOne) {
    auto two = build_alignment("Det er kaldt. Vi går inn.", "Det er kaldt. Vi går inn nå.");
    ASSERT_TRUE(two);
    // The numbers are the dictated start and end, then the polished start and end, each end being
    // one past the last word. The second sentence has dictated words 3 to 5 and polished words 3
    // to 6, as "nå" was added.
    EXPECT_EQ(two->sentences, (std::vector<Sentence>{{0, 3, 0, 3}, {3, 6, 3, 7}}));
    auto one = build_alignment("Det er kaldt. Vi går inn.", "Det er kaldt, vi går inn.");
    ASSERT_TRUE(one);
    // The polished text has a comma where the dictated one has a full stop, so no cut is made and
    // all six words stay together.
    EXPECT_EQ(one->sentences, (std::vector<Sentence>{{0, 6, 0, 6}}));
    auto lines = build_alignment("Hei\nDet er meg", "Hei!\nDet er meg");
    ASSERT_TRUE(lines);
    // A line break ends a sentence even without a mark, so "Hei\n" and "Hei!\n" agree on the cut.
    EXPECT_EQ(lines->sentences.size(), 2u);
}

TEST(GuardBase, OddWords) {
    // The sets hold word positions. In the first text the lone s at 1 is odd, while the f at 4 is
    // not, as it stands before "eks". In the second, x and ø are odd, but kr, e, i, o and å are
    // not.
    const std::pair<std::string_view, std::set<std::size_t>> cases[] = {
        {"se s 12 og f eks dette", {1}},
        {"USA kr x e i o å ø", {2, 7}},
        {"brrr hmm hjelp bmw", {0, 1, 3}},  // short words without a vowel
        {"BMW og TV", {}},                   // ... unless written in capitals
    };
    for (const auto& [text, odd] : cases) {
        // The odd words come from the dictated text alone; the "x" is there only because an
        // alignment needs a word on both sides.
        auto a = build_alignment(text, "x");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->window.odd_words, odd) << text;
    }
}

TEST(GuardBase, SentenceEndsAndGaps) {
    using Spans = std::vector<std::pair<std::size_t, std::size_t>>;
    // The span covers the mark itself, not the space after it, and an end counts only when more
    // text follows. "Ja." therefore gives nothing.
    EXPECT_EQ(sentence_ends("Ja. Nei"), (Spans{{2, 3}}));
    EXPECT_EQ(sentence_ends("Ja."), Spans{});
    // The « takes two bytes, which puts the exclamation mark at 4. The closing » is not part of
    // the span.
    EXPECT_EQ(sentence_ends("«Ja!» sa han"), (Spans{{4, 5}}));
    // Marks in a row make one span, here bytes 3 and 4; the bracket after "Nei." is left out.
    EXPECT_EQ(sentence_ends("Hva?! Nei.) Ja"), (Spans{{3, 5}, {9, 10}}));
    EXPECT_EQ(sentence_ends("Ja.»"), Spans{});
    // A higher number is a stronger break: nothing, comma, colon or semicolon, full stop, line
    // break.
    const std::pair<std::string_view, int> strengths[] = {{", ", 1}, {". ", 3}, {".\n", 4}, {": ", 2}, {"; ", 2}, {" ", 0}};
    for (const auto& [gap, s] : strengths) EXPECT_EQ(gap_strength(gap), s) << gap;
    // Here a full stop counts only with a space after it, so "." alone gives 0, and a colon ranks
    // with a line break.
    const std::pair<std::string_view, int> gap_kinds[] = {{". ", 1}, {"\n", 2}, {": ", 2}, {", ", 0}, {".", 0}};
    for (const auto& [gap, k] : gap_kinds) EXPECT_EQ(gap_kind(gap), k) << gap;
}

TEST(GuardBase, WordShapes) {
    EXPECT_TRUE(is_all_caps("USA"));
    // Digits are allowed, but at least one letter is needed, so "123" is not all capitals.
    EXPECT_TRUE(is_all_caps("A1"));
    EXPECT_FALSE(is_all_caps("123"));
    EXPECT_FALSE(is_all_caps("USa"));
    EXPECT_TRUE(starts_with_capital("Ørn"));
    EXPECT_FALSE(starts_with_capital(""));
    EXPECT_TRUE(starts_lowercase("ørn"));
    EXPECT_TRUE(is_lowercase_word("hei"));
    EXPECT_FALSE(is_lowercase_word("heI"));
    EXPECT_FALSE(is_lowercase_word("1hei"));
    EXPECT_TRUE(is_title_case("Oslo"));
    EXPECT_FALSE(is_title_case("OSlo"));
    // Unicode gives ß two capital letters, so the result can have more letters than the word had.
    EXPECT_EQ(capitalize("ßa"), "SSa");
    EXPECT_EQ(capitalize("øy"), "Øy");
    // Only the first letter changes.
    EXPECT_EQ(decapitalize("ØY"), "øY");
    EXPECT_EQ(capitalize(""), "");
    EXPECT_TRUE(base::has_inner_capital("iPhone"));
    EXPECT_TRUE(base::has_inner_capital("hÆ"));
    EXPECT_FALSE(base::has_inner_capital("Hei"));
    EXPECT_FALSE(base::has_inner_capital(""));
}

TEST(GuardBase, WordClasses) {
    // Number words match in small letters only, so "Tolv" does not count. "en" is left out, being
    // the article too, and a leading digit is enough for "3-åring".
    const std::pair<std::string_view, bool> numbers[] = {{"12", true},  {"²", true},   {"½", false}, {"tolv", true},
                                                         {"Tolv", false}, {"en", false}, {"3-åring", true}};
    for (const auto& [w, yes] : numbers) EXPECT_EQ(is_number_like(w), yes) << w;
    // Sorted, with repeats kept, so two texts can be compared whatever their word order, and a
    // lost second "tre" still shows.
    EXPECT_EQ(number_words({"tre", "og", "12", "to", "tre"}), (WordList{"12", "to", "tre", "tre"}));
    // A set in small letters: "Jeg" and "jeg" become one entry.
    EXPECT_EQ(pronouns_in({"Jeg", "så", "deg", "jeg", "Dem"}), (std::set<std::string>{"deg", "dem", "jeg"}));
    EXPECT_EQ(compact_join({"e-post"}), compact_join({"epost"}));
    // The apostrophe goes and the case stays.
    EXPECT_EQ(compact_join({"Kari’s", "bil"}), "Karisbil");
}

TEST(GuardBase, PhoneticKeys) {
    // Different spellings of one sound get the same key: skj and sj both begin with ʃ, and silent
    // letters as in "hvitt", "land" and "huset" fall away. A lone "d" is kept, or the key would be
    // empty.
    const std::pair<std::string_view, std::string_view> keys[] = {
        {"skjønn", "ʃøn"}, {"kino", "çino"}, {"huset", "huse"}, {"land", "lan"},  {"hvitt", "vit"},
        {"jeg", "jæi"},    {"Ski", "ʃi"},    {"sji", "ʃi"},     {"gjerne", "jærne"}, {"tjue", "çue"},
        {"Café", "kafe"},  {"sang", "saŋ"},  {"bank", "baŋk"},  {"vei", "væi"},   {"haag", "håg"},
        {"tog", "tog"},    {"d", "d"},       {"", ""},          {"zebra", "sebra"}, {"xylofon", "ksylofon"},
    };
    for (const auto& [w, key] : keys) EXPECT_EQ(phonetic_key(w), key) << w;
    EXPECT_EQ(normalize_word("Straße"), "strasse");
    // Accents and punctuation go, and ü becomes y.
    EXPECT_EQ(normalize_word("Café-Über!"), "cafeyber");
    EXPECT_EQ(collapse_repeats("aabbba"), "aba");
}

TEST(GuardBase, SoundsAlikeAndSimilarity) {
    // Related sounds such as b and p cost half a step, unrelated ones such as t and m a whole one.
    EXPECT_DOUBLE_EQ(phonetic_distance("ba", "pa"), 0.5);
    EXPECT_DOUBLE_EQ(phonetic_distance("he", ""), 1.0);
    EXPECT_DOUBLE_EQ(phonetic_distance("ça", "ja"), 0.5);
    EXPECT_DOUBLE_EQ(phonetic_distance("ta", "ma"), 1.0);
    // One letter of four differs, so the result is 1 - 1/4.
    EXPECT_DOUBLE_EQ(normalized_levenshtein("katt", "kart"), 0.75);
    EXPECT_DOUBLE_EQ(normalized_levenshtein("", ""), 1.0);
    EXPECT_DOUBLE_EQ(normalized_levenshtein("a", ""), 0.0);
    EXPECT_DOUBLE_EQ(similarity("hus", "Hus"), 1.0);
    // "!" has nothing left once it is normalized, and an empty word is like no other.
    EXPECT_DOUBLE_EQ(similarity("!", "hus"), 0.0);
    struct Case {
        std::string_view a, b;
        bool alike;
    };
    // The limit depends on the length of the keys, not of the words: "ski" and "sji" both have the
    // key "ʃi" and are alike at no cost.
    const Case cases[] = {
        {"ski", "sji", true},
        {"kat", "kam", true},    // three-character keys: one full substitution
        {"ja", "da", false},     // shorter keys: only half a step
        {"bo", "po", true},
        {"vikig", "viking", true},
        {"hus", "", false},
        {"bilen", "stolen", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sounds_alike(c.a, c.b), c.alike) << c.a << " / " << c.b;
    // The keys are joined and then repeats collapsed, so the i that ends one word, stands alone
    // and begins the next is written once.
    EXPECT_EQ(sequence_key({"hei", "i", "igjen"}), "hæigjen");
    EXPECT_DOUBLE_EQ(sequence_similarity({"hus"}, {}), 0.0);
    // The words are compared as one run of sound, so a word split in two still matches fully.
    EXPECT_DOUBLE_EQ(sequence_similarity({"e", "post"}, {"epost"}), 1.0);
}

TEST(GuardBase, ContextAndProtectedNames) {
    // The entries hold the odd cases: a term of blanks, a spoken form without words, and two terms
    // that differ only in case.
    const std::vector<polish::VocabularyEntry> terms = {
        {"Vokra AS", {"vokra as", "våkra"}}, {"  ", {"x"}}, {"Kari", {"kari", "!"}}, {"KARI", {}}};
    const auto ctx = make_guard_context(terms);
    EXPECT_EQ(ctx.terms, (std::vector<std::string>{"Vokra AS", "Kari", "KARI"}));
    // Both spellings of Kari have the same tokens, and the later entry wins.
    EXPECT_EQ(ctx.term_by_tokens, (std::map<WordList, std::string>{{{"vokra", "as"}, "Vokra AS"}, {{"kari"}, "KARI"}}));
    EXPECT_EQ(ctx.term_words, (std::set<std::string>{"as", "kari", "vokra"}));
    // Spoken forms lead to the words of their term, so "våkra" gives "vokra as". The blank term's
    // "x" and the wordless "!" leave no entry.
    EXPECT_EQ(ctx.spoken_to_written, (std::map<WordList, std::set<WordList>>{{{"vokra", "as"}, {{"vokra", "as"}}},
                                                                             {{"våkra"}, {{"vokra", "as"}}},
                                                                             {{"kari"}, {{"kari"}}}}));
    // Whole names and some of their words, in small letters. "as" is not protected by itself,
    // though term_words has it, and here the blank term is kept.
    EXPECT_EQ(protected_names(terms), (std::vector<std::string>{"  ", "kari", "vokra", "vokra as"}));
}

}  // namespace
