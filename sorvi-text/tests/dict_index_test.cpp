/*
 * Checks the index a Dictionary builds from its entries and the built-in words: the phrase rules
 * and their order, the sets of words, and the lists for near matches. Most tests read the index
 * directly, so they pin how entries turn into rules rather than the text that comes out; the last
 * one goes through apply to show that signs in spoken forms are taken literally. A user's entry
 * and a built-in word with the same written form interact, which is why many tests look up rules
 * by exact written form.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dict_fixture.h"
#include "sorvi_text/dict.h"
#include "sorvi_text/near.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::dict {
namespace {

using sorvi_text::testing::erstatt;
using sorvi_text::testing::ord;
using sorvi_text::testing::tekstbit;

// The rules of one written form, as (source of the phrase's pattern, from_written).
std::vector<const CompiledRule*> rules_of(const Dictionary& d, std::string_view written) {
    // The pointers lead into the dictionary's own rule list and are valid only while it lives. The
    // list keeps the order of the rules, and the comparison is case-sensitive, so "chatgpt" and
    // "ChatGPT" are told apart.
    std::vector<const CompiledRule*> out;
    for (const auto& r : d.index().rules)
        if (r.written == written) out.push_back(&r);
    return out;
}

std::string rule_source(std::string_view phrase_body) {
    // The expected pattern is compared as text, so the list of endings here must match the
    // builder's letter for letter. The phrase body has to be escaped already.
    return "(?i)\\b" + std::string(phrase_body) + "(s|en|ens|ene|er|ers|et|ets|a|as)?\\b";
}

TEST(DictionaryIndex, BuiltInEntriesMerged) {
    const Dictionary empty{std::vector<DictEntry>{}};
    // The built-in words are merged into the index and do not show up among the entries.
    EXPECT_TRUE(empty.entries().empty());
    const auto& rules = empty.index().rules;
    EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](const CompiledRule& r) { return r.from_written; }), 29);
    for (const char* never : {"Google", "Vipps", "NAV"}) EXPECT_TRUE(rules_of(empty, never).empty()) << never;
    EXPECT_TRUE(empty.index().user_words.contains("chatgpt"));

    // The user's entry keeps the built-in one out, even disabled; it counts only when enabled.
    const Dictionary disabled({ord("chatgpt", {}, false)});
    // Both spellings are looked up: the built-in rule is kept out, and the disabled entry gives
    // none of its own.
    EXPECT_TRUE(rules_of(disabled, "ChatGPT").empty());
    EXPECT_TRUE(rules_of(disabled, "chatgpt").empty());
    // A disabled entry is missing from the index words but stays in the user words, which is what
    // still keeps the built-in form away.
    EXPECT_FALSE(disabled.index().index_words.contains("chatgpt"));
    EXPECT_TRUE(disabled.index().user_words.contains("chatgpt"));
    // Outer spaces and case are ignored when a user's written form is compared with a built-in
    // one, and an entry of another kind blocks it too.
    EXPECT_EQ(rules_of(Dictionary({erstatt(" chatgpt ", {"sjatt"})}), "ChatGPT").size(), 0u);
    EXPECT_FALSE(rules_of(Dictionary({ord("chatgpt")}), "chatgpt").empty());
    EXPECT_EQ(disabled.entries().size(), 1u);
}

TEST(DictionaryIndex, DisabledEntriesAndSnippets) {
    const Dictionary d({ord("Solvik AS", {"sol vik"}, false), tekstbit("Hilsen Kari", {"min hilsen"}, false),
                        tekstbit("Ha det", {"hade"})});
    EXPECT_TRUE(rules_of(d, "Solvik AS").empty());
    EXPECT_FALSE(d.index().index_words.contains("solvik"));
    // A written form of several words is split, and each word is stored in lower case.
    EXPECT_TRUE(d.index().user_words.contains("solvik") && d.index().user_words.contains("as"));
    EXPECT_FALSE(d.index().user_words.contains("kari"));  // snippets give no user words
    // Just the enabled snippet gives a rule, and its needle is the spoken form, not the written
    // text.
    ASSERT_EQ(d.index().exact_rules.size(), 1u);
    EXPECT_EQ(d.index().exact_rules[0].needle, "hade");
    EXPECT_EQ(d.index().exact_rules[0].kind, DictKind::Tekstbit);
}

TEST(DictionaryIndex, PhrasesAndTheirPatterns) {
    const Dictionary d({ord("og", {"o g"}), erstatt("PowerPoint-fil", {"power point", "power   point", "power-point"}),
                        ord("KI2"), ord("ABCDEF")});
    // A stop word gives no rule of its own; its spoken forms do.
    const auto og = rules_of(d, "og");
    ASSERT_EQ(og.size(), 1u);
    EXPECT_FALSE(og[0]->from_written);
    // The needle is the first word of the phrase, not the whole of it.
    EXPECT_EQ(og[0]->needle, "o");

    const auto pp = rules_of(d, "PowerPoint-fil");
    ASSERT_EQ(pp.size(), 3u);
    // A space in the phrase accepts any run of spaces and hyphens, while a hyphen the user typed
    // is escaped and matches nothing else. So "power point" finds "power-point", but "power-point"
    // does not find "power point".
    EXPECT_EQ(pp[0]->pattern->source(), rule_source(R"(power[\s-]+point)"));
    // Runs of spaces collapse to the same pattern, yet the two spoken forms still give a rule
    // each.
    EXPECT_EQ(pp[1]->pattern->source(), pp[0]->pattern->source());
    EXPECT_EQ(pp[2]->pattern->source(), rule_source(R"(power\-point)"));
    for (const char* text : {"en power-point", "en power - point", "en POWER POINT"})
        EXPECT_TRUE(pp[0]->pattern->is_match(text)) << text;
    EXPECT_FALSE(pp[2]->pattern->is_match("en power point"));

    EXPECT_EQ(rules_of(d, "ABCDEF").size(), 1u);  // six capitals are not spelled out
    EXPECT_EQ(rules_of(d, "KI2").size(), 1u);     // an acronym holds letters only

    // Longest phrase first: "power   point" (13 characters) before "o g" and "KI2".
    const auto& rules = d.index().rules;
    // Subtracting pointers gives the position, because rules_of points into this same vector.
    const auto pos = [&](const CompiledRule* r) { return r - rules.data(); };
    EXPECT_LT(pos(pp[0]), pos(og[0]));
    EXPECT_LT(pos(pp[2]), pos(rules_of(d, "KI2")[0]));
    EXPECT_LT(pos(rules_of(d, "ABCDEF")[0]), pos(rules_of(d, "KI2")[0]));
}

// Short acronyms are also spelled out letter by letter, and a word is split where a capital starts
// a new part, as in "Power Point". "iPhone" is not split after its single small letter.
TEST(DictionaryIndex, DerivedPhrases) {
    const struct {
        const char* written;
        std::vector<std::string> phrases;
    } rows[] = {
        {"KI", {"KI", "k i"}},
        {"NAV", {"NAV", "n a v"}},
        {"PowerPoint", {"PowerPoint", "Power Point"}},
        {"BankID", {"BankID", "Bank ID"}},
        {"iPhone", {"iPhone"}},
        {"ChatGPT", {"ChatGPT", "Chat GPT"}},
    };
    for (const auto& r : rows) {
        const Dictionary d({ord(r.written)});
        std::vector<std::string> got;
        for (const auto* rule : rules_of(d, r.written)) got.push_back(rule->needle);
        std::vector<std::string> want;
        // A needle holds the first word alone, so "Power Point" is compared as "power" and "k i"
        // as "k". Both lists are sorted, since rules are ordered by length and not by how they
        // were derived.
        for (const auto& p : r.phrases) want.push_back(to_lower(split_whitespace(p).front()));
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << r.written;
    }
}

TEST(DictionaryIndex, NearMatchLists) {
    // "Vennli" needs a known word close to it to count as a homonym, and "vennlig" is that word;
    // it becomes the key checked below.
    const testing::ScopedKnownWords words{"vennlig"};
    const Dictionary d({ord("ChatGPT"), ord("ChatGPT"), ord("iPhone"), ord("Vennli"), ord("Vennli"),
                        ord("Kari Nordmann")});
    const NearIndex& ix = d.index();
    const auto count = [](const auto& list, std::string_view w) {
        return std::count_if(list.begin(), list.end(), [&](const auto& x) { return x.written == w; });
    };
    // Doubled entries stay double in the near words and compounds, but are listed once among sound
    // patterns, candidates and homonyms.
    EXPECT_EQ(count(ix.near_words, "ChatGPT"), 2);
    EXPECT_EQ(count(ix.compounds, "ChatGPT"), 2);
    EXPECT_EQ(count(ix.sound_patterns, "ChatGPT"), 1);
    EXPECT_EQ(count(ix.near_candidates, "ChatGPT"), 1);
    EXPECT_EQ(count(ix.homonyms, "Vennli"), 1);
    // Two entries with two phrases each, "ChatGPT" and "Chat GPT".
    EXPECT_EQ(rules_of(d, "ChatGPT").size(), 4u);  // both entries give their rules

    const auto nw = std::find_if(ix.near_words.begin(), ix.near_words.end(),
                                 [](const NearWord& w) { return w.written == "ChatGPT"; });
    EXPECT_EQ(nw->target, "chatgpt");
    EXPECT_EQ(nw->sound_key, "katgpt");
    const auto c = std::find_if(ix.near_candidates.begin(), ix.near_candidates.end(),
                                [](const NearCandidate& n) { return n.written == "ChatGPT"; });
    // The key is made from the word as it is said, with the letters GPT read out as "jipiti".
    EXPECT_EQ(c->key, near::extended_sound_key("chatjipiti"));
    EXPECT_EQ(c->consonants, near::consonant_skeleton("chatjipiti"));
    EXPECT_TRUE(c->spelling);
    EXPECT_EQ(ix.homonyms.front().key, "vennlig");
    EXPECT_TRUE(std::find(ix.name_words.begin(), ix.name_words.end(), "chatgpt") != ix.name_words.end());
    EXPECT_TRUE(std::find(ix.name_words.begin(), ix.name_words.end(), "nordmann") != ix.name_words.end());

    // "iPhone": a lower-case initial with a capital later.
    ASSERT_GE(ix.lower_first_rules.size(), 1u);
    const auto& lf = ix.lower_first_rules.front();
    EXPECT_EQ(lf.written, "iPhone");
    // The first letter matches in either case, but the later capital must be there: "IPhones" is
    // found, with its ending in group 1, and "iphones" is not.
    const auto m = lf.pattern->find("to IPhones");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[1], "s");
    EXPECT_FALSE(lf.pattern->is_match("to iphones"));

    const auto sp = std::find_if(ix.sound_patterns.begin(), ix.sound_patterns.end(),
                                 [](const SoundPattern& s) { return s.written == "ChatGPT"; });
    // Different spellings of the opening sound reach the same word, with or without a leading t.
    EXPECT_TRUE(sp->short_pattern->is_match("sjatdsjipiti"));
    EXPECT_TRUE(sp->short_pattern->is_match("tsjattjipiti"));
    EXPECT_FALSE(sp->short_pattern->is_match("sjatpiti"));
    EXPECT_TRUE(sp->long_pattern->is_match("sjatpiti"));  // the first letter group may be missing
}

// Most signs are tried twice: once with the text as spoken, which must be replaced, and once with
// a text that would match if the sign worked as a pattern operator, such as "axb" for "a.b". "[x]"
// stays even when written exactly so, because the pattern needs a word boundary at both ends and a
// bracket next to a space or the end of the text gives none.
TEST(DictionaryIndex, PatternMetacharactersAreEscaped) {
    const struct {
        const char* spoken;
        const char* text;
        const char* expected;
    } rows[] = {
        {"a.b", "se a.b nå", "se X nå"},           {"a.b", "se axb nå", "se axb nå"},
        {"c++ kurs", "et c++ kurs", "et X"},       {"c++ kurs", "et cc kurs", "et cc kurs"},
        {"a (x) b", "en a (x) b", "en X"},         {"a (x) b", "en a x b", "en a x b"},
        {"a \\ b", "en a \\ b", "en X"},           {"a \\ b", "en a  b", "en a  b"},
        {"a ? b", "en a ? b", "en X"},             {"a ? b", "en a b", "en a b"},
        {"[x]", "en [x]", "en [x]"},               {"x* y", "xx y", "xx y"},
    };
    for (const auto& r : rows) {
        const Dictionary d({erstatt("X", {r.spoken})});
        EXPECT_EQ(d.apply(r.text), r.expected) << r.spoken << " in " << r.text;
    }
}

}  // namespace
}  // namespace sorvi_text::dict
