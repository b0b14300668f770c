/*
 * Runs the vocabulary's text passes over short Norwegian sentences and pins where a name gets its
 * written form and where it must stay as typed. Most tests give a table of inputs and expected
 * texts to expect_each with a lambda that calls apply_vocabulary without user words and with the
 * plain flag off; a separate test varies those two arguments. The last tests cover
 * apply_builtin_names, the row format read by load_table and a few entries of the loaded
 * vocabulary.
 */
#include <gtest/gtest.h>

#include "stage_case.h"

#include "sorvi_text/innebygd.h"

namespace {

using namespace sorvi_text::innebygd;

using Case = sorvi_text::testing::TextCase;
using sorvi_text::testing::expect_each;

// A word runs on over an apostrophe, "+" or "-" only where a letter or digit
// follows: "google’s" and "google+slack" are words of their own, and a
// joiner at the end or doubled ends the word before it.
TEST(BuiltinVocabulary, WordsJoinedOnlyBeforeALetter) {
    // The end of the word decides the match. In "google’s" a letter follows the mark, so the whole
    // is one unknown word; in "google'" the word ends before the mark and is changed. The doubled
    // hyphen likewise makes "loom" a word of its own.
    const Case cases[] = {
        {"sjekk google'", "sjekk Google'"},
        {"bruker google’", "bruker Google’"},
        {"sjekk google’s side", "sjekk google’s side"},
        {"bruker google+slack", "bruker google+slack"},
        {"bruker slack--loom", "bruker slack--Loom"},
        {"på teams-", "på Teams-"},
        {"på teams-møte’t", "på Teams-møte’t"},
        {"via Oslo-Google", "via Oslo-Google"},
    };
    expect_each(cases, [](std::string_view t) { return apply_vocabulary(t, {}, false); });
}

TEST(BuiltinVocabulary, ContextRules) {
    // Names that are also ordinary words need support from their neighbours. "teams" alone or
    // after a number stays, but changes after "på"; "google" stays after "å" and "jeg", where it
    // is a verb. The "hamar" rows pin how support passes over "og": lower-case "moss" gives none,
    // while "Moss" and "oslo" do.
    const Case cases[] = {
        {"vi møtes på teams i morgen", "vi møtes på Teams i morgen"},
        {"teams er bra", "teams er bra"},
        {"fem teams", "fem teams"},
        {"teams-møte i dag", "Teams-møte i dag"},
        {"teams-greie", "teams-greie"},
        {"teams-greia", "teams-greia"},
        {"å google det", "å google det"},
        {"jeg google", "jeg google"},
        {"sjekk google", "sjekk Google"},
        {"søk på google", "søk på Google"},
        {"du, google", "du, Google"},
        {"loom og slack", "Loom og Slack"},
        {"slack eller loom", "Slack eller Loom"},
        {"alfred", "alfred"},
        {"bruker alfred", "bruker Alfred"},
        {"i moss og hamar", "i Moss og hamar"},
        {"i Moss og hamar", "i Moss og Hamar"},
        {"fra oslo og hamar", "fra Oslo og Hamar"},
    };
    expect_each(cases, [](const char* t) { return apply_vocabulary(t, {}, false); });
}

// A first name's form after a word no name follows is the common word.
TEST(BuiltinVocabulary, FirstNamesOnlyWhereNoCommonWord) {
    // "den anna dama" and "det anna sa" differ only in the word before: "den" holds the name back
    // and "det" does not.
    const Case cases[] = {
        {"hun valgte ei anna bok", "hun valgte ei anna bok"},
        {"det var noe anna", "det var noe anna"},
        {"blant anna økonomi", "blant anna økonomi"},
        {"ingen anna enn deg", "ingen anna enn deg"},
        {"den anna dama", "den anna dama"},
        {"anna kommer", "Anna kommer"},
        {"jeg og anna", "jeg og Anna"},
        {"send det til anna", "send det til Anna"},
        {"det anna sa", "det Anna sa"},
    };
    expect_each(cases, [](const char* t) { return apply_vocabulary(t, {}, false); });
}

TEST(BuiltinVocabulary, FormsAndCase) {
    // A phrase matches over a single space only, so "super  office" with two stays. A word in
    // capitals throughout is left alone, while "Github" is corrected. Parts of paths, file names,
    // identifiers, handles and tags are not touched.
    const Case cases[] = {
        {"vi bruker super office", "vi bruker SuperOffice"},
        {"vi bruker super  office", "vi bruker super  office"},
        {"microsoft teams", "Microsoft Teams"},
        {"MICROSOFT TEAMS", "MICROSOFT TEAMS"},
        {"tv 2 play", "TV 2 Play"},
        {"rema tusen", "Rema 1000"},
        {"GITHUB", "GITHUB"},
        {"Github", "GitHub"},
        {"git hub", "GitHub"},
        {"mentimeters", "Mentimeters"},
        {"sti/github og github_test og github.json og @slack og #notion", "sti/github og github_test og github.json og @slack og #notion"},
        {"github.", "GitHub."},
        {"kari bor i lillehammer", "Kari bor i Lillehammer"},
        {"", ""},
        {"... !", "... !"},
    };
    expect_each(cases, [](const char* t) { return apply_vocabulary(t, {}, false); });
}

TEST(BuiltinVocabulary, PlainAndUserWords) {
    // "itera" comes from the proper-noun set as a place: the plain flag does not hold it back;
    // "tripletex" is a product of the standard list.
    EXPECT_EQ(apply_vocabulary("jeg bruker itera i oslo med kari", {}, true), "jeg bruker Itera i Oslo med Kari");
    // The plain flag holds back products typed in lower case, single words and phrases alike.
    // "Github" below already has a capital and is still corrected.
    EXPECT_EQ(apply_vocabulary("jeg bruker tripletex", {}, true), "jeg bruker tripletex");
    EXPECT_EQ(apply_vocabulary("jeg bruker chat gpt", {}, true), "jeg bruker chat gpt");
    EXPECT_EQ(apply_vocabulary("Github", {}, true), "GitHub");
    EXPECT_EQ(apply_vocabulary("sjekk github", {"github"}, false), "sjekk github");
    // Both words of the phrase are the user's own, so they are not joined into the product name.
    EXPECT_EQ(apply_vocabulary("super office", {"super", "office"}, false), "super office");
    // The user's word also protects the first part of a hyphenated compound.
    EXPECT_EQ(apply_vocabulary("teams-møte", {"teams"}, false), "teams-møte");
}

TEST(BuiltinVocabulary, SmallInitialsRestored) {
    EXPECT_EQ(apply_builtin_names("Icloud og ICloud. Ebay", {}), "iCloud og iCloud. eBay");
    EXPECT_EQ(apply_builtin_names("Macos er fint", {}), "macOS er fint");
    EXPECT_EQ(apply_builtin_names("Icloud", {"icloud"}), "Icloud");
    // Only names with a small initial are handled by this pass: "Github" keeps its form here,
    // although apply_vocabulary would correct it. An "Icloud" straight after a full stop without a
    // space is not changed either.
    EXPECT_EQ(apply_builtin_names("Oslo og Github og x.Icloud", {}), "Oslo og Github og x.Icloud");
}

TEST(BuiltinVocabulary, TableLoading) {
    Vocabulary v;
    // A row is a written form, a rule and optional comma-separated spoken forms, parted by tabs.
    // Here "Alpha" gets the single word "alfa" and the phrase "alfa app".
    load_table(v,
               "# comment\n"
               "Alpha\ta\talfa, alfa app\r\n"
               "Alpha\tk\n"        // a later duplicate is discarded
               "NoRule\n"          // no rule field
               "Bad\tx\n"          // unknown rule
               "\tk\n"             // empty written form
               "Beta Gamma\tk:Via, ,Hos\n",
               VocabKind::Product);
    ASSERT_TRUE(v.words.contains("alpha"));
    // The discarded duplicate carried the rule "k", so Always proves that the first row stands.
    EXPECT_EQ(v.words.at("alpha").rule.kind, RuleKind::Always);
    // A spoken form is a key of its own that leads to the row's written form.
    EXPECT_EQ(v.words.at("alfa").written, "Alpha");
    EXPECT_FALSE(v.words.contains("norule"));
    EXPECT_FALSE(v.words.contains("bad"));
    ASSERT_TRUE(v.phrases.contains("beta"));
    const auto& beta = v.phrases.at("beta").front();
    // Context words are lower-cased and trimmed, and the blank piece between the two commas is
    // dropped.
    EXPECT_EQ(beta.rule.words, (std::vector<std::string>{"via", "hos"}));
    // A spoken form of two words goes to the phrases, filed under its own first word and not under
    // "alpha".
    EXPECT_EQ(v.phrases.at("alfa").front().tokens, (std::vector<std::string>{"alfa", "app"}));

    const auto& builtin = vocabulary();
    EXPECT_EQ(builtin.words.at("alfred").kind, VocabKind::Product);  // the brand row wins over the first name
    EXPECT_EQ(builtin.words.at("stokke").rule.kind, RuleKind::Context);
    EXPECT_EQ(builtin.phrases.at("tv").front().written, "TV 2 Play");
}

}  // namespace
