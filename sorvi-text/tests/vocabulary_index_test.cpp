/*
 * Checks the built-in vocabulary as data and then the text passes that use it. vocabulary() holds
 * a map of single words and a map of phrase lists keyed by their first word; the early tests pin
 * which source wins for a key, how split forms become phrases and how a list is ordered. The
 * lookups vocabulary_word and vocabulary_phrases are then compared entry by entry with those maps,
 * and load_table is run on an empty Vocabulary. The last tests run apply_vocabulary and
 * restore_lowercase_initials on short texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sorvi_text/innebygd.h"
#include "sorvi_text/symbols.h"
#include "stage_case.h"

namespace sorvi_text::innebygd {
namespace {

using sorvi_text::testing::TextCase;

// A key has one entry in words, so a row that lost to another source leaves no trace. The expected
// rule and kind together show which source won: "stokke" must come out as a Place with a Context
// rule.
TEST(VocabularyIndex, SourcesAndPrecedence) {
    const Vocabulary& v = vocabulary();
    struct Row {
        const char* key;
        const char* written;
        RuleKind rule;
        VocabKind kind;
    };
    const Row rows[] = {
        {"google", "Google", RuleKind::Verb, VocabKind::Product},    // brand table wins over the standard list
        {"vipps", "Vipps", RuleKind::Verb, VocabKind::Product},
        {"alfred", "Alfred", RuleKind::Context, VocabKind::Product},  // the first-names row is discarded
        {"oda", "Oda", RuleKind::Context, VocabKind::Product},
        {"stokke", "Stokke", RuleKind::Context, VocabKind::Place},    // the proper-noun entry is discarded
        {"ki", "KI", RuleKind::Always, VocabKind::Product},           // standard list
        {"tripletex", "Tripletex", RuleKind::Always, VocabKind::Product},  // standard list, before the proper-noun set
        {"itera", "Itera", RuleKind::Always, VocabKind::Place},            // proper-noun set
        {"skien", "Skien", RuleKind::Always, VocabKind::Place},
    };
    for (const Row& r : rows) {
        const auto it = v.words.find(r.key);
        // Stops the test here on a missing key, because the lines below dereference the iterator.
        ASSERT_NE(it, v.words.end()) << r.key;
        EXPECT_EQ(it->second.written, r.written) << r.key;
        EXPECT_EQ(it->second.rule.kind, r.rule) << r.key;
        EXPECT_EQ(it->second.kind, r.kind) << r.key;
    }
}

TEST(VocabularyIndex, SplitKeysOfTheStandardList) {
    const Vocabulary& v = vocabulary();
    // Finds a phrase by its full token list under its first word. The result points into the
    // vocabulary's own list, and nullptr covers both an unknown first word and a list without
    // these tokens.
    auto phrase = [&](const std::string& first, std::vector<std::string> words) -> const VocabEntry* {
        const auto it = v.phrases.find(first);
        if (it == v.phrases.end()) return nullptr;
        for (const auto& e : it->second)
            if (e.tokens == words) return &e;
        return nullptr;
    };
    ASSERT_NE(phrase("power", {"power", "office"}), nullptr);
    EXPECT_EQ(phrase("power", {"power", "office"})->written, "PowerOffice");
    ASSERT_NE(phrase("chat", {"chat", "gpt"}), nullptr);
    ASSERT_NE(phrase("bank", {"bank", "id"}), nullptr);
    EXPECT_EQ(phrase("i", {"i", "phone"}), nullptr);  // a one-letter piece

    // Longest first, then table order.
    const auto& tv = v.phrases.at("tv");
    // The three-token form must stand in front, so that a reader trying the list in order meets
    // the longest phrase first.
    EXPECT_EQ(tv.front().tokens, (std::vector<std::string>{"tv", "2", "play"}));
    const auto& google = v.phrases.at("google");
    // Guards the two index accesses below. Both phrases have the same length, so table order alone
    // puts Meet before Docs.
    ASSERT_GE(google.size(), 2u);
    EXPECT_EQ(google[0].written, "Google Meet");
    EXPECT_EQ(google[1].written, "Google Docs");
}

// The records the stages look words up in are vocabulary()'s entries:
// every word, every phrase list in its order, and no key it lacks.
TEST(VocabularyIndex, RecordsAreTheVocabularysEntries) {
    const Vocabulary& v = vocabulary();
    // Tokens and context words are copied into string vectors so that == compares number and order
    // as well as the words themselves.
    const auto same = [](const VocabRecord& r, const VocabEntry& e) {
        return std::vector<std::string>(r.tokens.begin(), r.tokens.end()) == e.tokens && r.written == e.written &&
               r.rule == e.rule.kind &&
               std::vector<std::string>(r.context.begin(), r.context.end()) == e.rule.words && r.kind == e.kind;
    };
    for (const auto& [key, e] : v.words) {
        const VocabRecord* r = vocabulary_word(key);
        ASSERT_NE(r, nullptr) << key;
        EXPECT_TRUE(same(*r, e)) << key;
    }
    // Counts phrases over all lists, since v.phrases.size() would give only the number of first
    // words.
    std::size_t phrases = 0;
    for (const auto& [key, list] : v.phrases) {
        const auto records = vocabulary_phrases(key);
        ASSERT_EQ(records.size(), list.size()) << key;
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_TRUE(same(records[i], list[i])) << key << " " << i;
        phrases += list.size();
    }
    const VocabRecords all = records_of(v);
    EXPECT_EQ(all.words.size(), v.words.size());
    EXPECT_EQ(all.phrases.size(), phrases);
    // Keeps the loops above from passing on an almost empty vocabulary.
    EXPECT_GT(v.words.size(), 1000u);
    // Keys are matched exactly: a trailing hyphen, a capital or a whole phrase finds nothing, as
    // phrases are filed under the first word alone.
    for (const char* absent : {"", "zzzqx", "oslo-", "power office", "Oslo"}) {
        EXPECT_EQ(vocabulary_word(absent), nullptr) << absent;
        EXPECT_TRUE(vocabulary_phrases(absent).empty()) << absent;
    }
}

TEST(VocabularyIndex, TableRowsThatAddNothing) {
    Vocabulary v;
    // Only Good and Crlf yield entries. The others lack a tab, have an unknown rule, have an empty
    // written form or start with "#", which makes a comment even of a row that is otherwise well
    // formed.
    load_table(v, "NoTab\nBad\tx\n\ta\n# Comment\ta\nGood\tk:\nCrlf\ta\r\n", VocabKind::Product);
    EXPECT_EQ(v.words.size(), 2u);
    ASSERT_TRUE(v.words.contains("good"));
    // "k:" with nothing after the colon is still a Context rule, with an empty word list.
    EXPECT_EQ(v.words.at("good").rule.kind, RuleKind::Context);
    EXPECT_TRUE(v.words.at("good").rule.words.empty());
    EXPECT_TRUE(v.words.contains("crlf"));
}

TEST(VocabularyIndex, MatchingExamples) {
    const TextCase cases[] = {
        {"via teams", "via Teams"},
        {"google er bra", "Google er bra"},
        {"microsoft-teams", "Microsoft-teams"},
        {"NRK og TEAMS", "NRK og TEAMS"},
        {"#notion", "#notion"},
        {"vi bruker power office", "vi bruker PowerOffice"},
        {"spør chat gpt", "spør ChatGPT"},
        {"i fikens app", "i Fikens app"},
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return apply_vocabulary(t, {}, false); });
    // A word given in the second argument is left as written, even after "via".
    EXPECT_EQ(apply_vocabulary("via teams", {"teams"}, false), "via teams");
    EXPECT_EQ(apply_vocabulary("itera og Github", {}, true), "Itera og GitHub");
}

TEST(VocabularyIndex, LowerCaseInitials) {
    const TextCase cases[] = {
        {"Iphone og IPhone", "iPhone og iPhone"}, {"Icloud. Ebay", "iCloud. eBay"}, {"Oslo", "Oslo"}, {"x.Ebay", "x.Ebay"}};
    sorvi_text::testing::expect_each(cases, [](const char* t) { return restore_lowercase_initials(t, {}); });
    // The exception list is given in lower case and still covers "Ebay".
    EXPECT_EQ(restore_lowercase_initials("Ebay", {"ebay"}), "Ebay");
}

}  // namespace
}  // namespace sorvi_text::innebygd
