#include "sorvi_text/pattern.h"

#include "sorvi_text/commands.h"
#include "sorvi_text/starts.h"
#include "sorvi_text/unicode.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvi_text {
namespace {

struct Case {
    const char* pattern;
    std::string text;
    std::string expected;
};

const std::string kDecomposedE = "e\xCC\x81";  // e + U+0301

std::string first_match(std::string_view pattern, std::string_view text) {
    auto p = Pattern::compile(pattern);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    auto m = p->find(text);
    return m ? std::string((*m)[0]) : std::string("<none>");
}

TEST(Pattern, WordClassesFollowTheRulesNotPcre2) {
    const Case cases[] = {
        {R"(\w+)", "x\xC2\xB2", "x"},                       // "²" is \p{No}: no word character
        {R"(\w+)", "caf" + kDecomposedE + "!", "caf" + kDecomposedE},  // combining mark is one
        {R"(\bcaf\b)", "caf" + kDecomposedE, "<none>"},     // no boundary before the accent
        {R"(\W+)", "a\xC2\xB2_b", "\xC2\xB2"},              // "_" (Pc) is a word character
        {R"([\w-]+)", "caf" + kDecomposedE + "-x y", "caf" + kDecomposedE + "-x"},
        {R"([^\w\s]|_)", "ab _", "_"},
        {R"(\Bb\B)", "abc", "b"},
        {R"(\w+)", "\xE2\x80\x8D", "\xE2\x80\x8D"},          // Join_Control (ZWJ)
    };
    for (const auto& c : cases) EXPECT_EQ(first_match(c.pattern, c.text), c.expected) << c.pattern;
}

TEST(Pattern, BoundaryShortFormsKeepTheirMeaning) {
    // \b next to a known word character is written as a one-sided test;
    // the matches must be those of the full boundary.
    const Case cases[] = {
        {R"(\bå\b)", "på å gå", "å"},
        {R"(\b(?:et|ett) hus\b)", "sett hus ett hus", "ett hus"},
        {R"(punktum for\b)", "punktum foran punktum for.", "punktum for"},
        {R"(\b(?:x|[.])y)", "a.y", ".y"},        // an alternative may start with a non-word
        {R"(\bæ?x)", "øx", "<none>"},          // optional first letter: full boundary
        {R"(\bæ?x)", "ø x", "x"},
        {R"(\b(?:ab)?c)", "xc c", "c"},
        {R"(a\b)", "ab a", "a"},
        {R"(\w\b)", "ab", "b"},
        {R"(\w+\b)", "ab cd", "ab"},
        {R"(\p{Ll}+\b)", "abC d", "d"},
        {R"(\x2e\b)", "a.b", "."},  // an escaped "." is no word literal
        {R"(\.\b)", "a. .b", "."},
        {R"(ø\b)", "øx ø", "ø"},
        {R"(\b\p{Lu}\w*)", "aB Cd", "Cd"},
        {R"(\bcaf)", "e\xCC\x81" "caf caf", "caf"},  // the accent before is a word character
        {R"(\b[a-zæøå]+ og)", "båt og bil", "båt og"},  // a class of word characters only
        {R"(\b[A-ZÆØÅ]{2,5} x)", "aBC x ÆØ x", "ÆØ x"},
        {R"(\b[a-z]?x)", "bax", "<none>"},               // an optional class: full boundary
        {R"(\b[a-z]?x)", ".x", "x"},
        {R"(\b[a-z.]x)", "a.x", ".x"},                   // a class with a non-word member
        {R"(\b[0-9]+)", "a1 22", "22"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_match(c.pattern, c.text), c.expected) << c.pattern << " / " << c.text;
    // The last case checked by position: the match is the second "caf".
    EXPECT_EQ(Pattern::compile_or_die(R"(\bcaf)").find("e\xCC\x81" "caf caf")->start(), 7u);
}

TEST(Pattern, BoundaryAfterSuperscriptDigit) {
    // "2" then "²": a boundary sits between them because "²" is not \w.
    EXPECT_EQ(first_match(R"(\b\d+\b)", "12\xC2\xB2"), "12");
}

TEST(Pattern, DollarIsTheVeryEnd) {
    EXPECT_EQ(first_match("a$", "a\n"), "<none>");
    EXPECT_EQ(first_match("(?m)a$", "a\nb"), "a");
    EXPECT_EQ(first_match("(?s)a.b", "a\nb"), "a\nb");
    EXPECT_EQ(first_match("a.b", "a\nb"), "<none>");
}

TEST(Pattern, FlagsLazinessAndAlternation) {
    const Case cases[] = {
        {"(?i)a(?-i:B)c", "ABC", "ABC"},
        {"(?i)a(?-i:B)c", "abc", "<none>"},
        {"(?i:hei) Du", "HEI Du", "HEI Du"},
        {"(?i:hei) Du", "hei du", "<none>"},
        {"(?i)æøå", "ÆØÅ", "ÆØÅ"},
        {"<(.*?)>", "<a><b>", "<a>"},
        {"a|ab", "ab", "a"},  // leftmost-first, not longest
    };
    for (const auto& c : cases) EXPECT_EQ(first_match(c.pattern, c.text), c.expected) << c.pattern;
}

TEST(Pattern, CapturesReportUnsetGroups) {
    auto p = Pattern::compile_or_die("(a)|(b)");
    auto m = p.find("xb");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->start(), 1u);
    EXPECT_FALSE(m->matched(1));
    EXPECT_TRUE(m->matched(2));
    EXPECT_EQ((*m)[1], "");
    EXPECT_EQ((*m)[2], "b");
    EXPECT_EQ(p.group_count(), 2u);
}

TEST(Pattern, ReplaceAllStepsEmptyMatchesByCharacters) {
    auto star = Pattern::compile_or_die("x*");
    EXPECT_EQ(star.replace_all("åb", "-"), "-å-b-");
    auto a = Pattern::compile_or_die("a*");
    EXPECT_EQ(a.replace_all("baaac", "-"), "-b-c-");
    auto word = Pattern::compile_or_die(R"((\w+))");
    EXPECT_EQ(word.replace_all("hei på deg", [](const Captures& c) { return "<" + std::string(c[1]) + ">"; }),
              "<hei> <på> <deg>");
    EXPECT_EQ(word.replace_all("", "x"), "");
}

TEST(Pattern, FindFromKeepsLookBehindContext) {
    auto p = Pattern::compile_or_die(R"(\bb)");
    EXPECT_FALSE(p.find("ab", 1));
    EXPECT_TRUE(p.find("a b", 1));
    EXPECT_FALSE(p.find("ab", 5));
}

TEST(Pattern, EscapedUserTextMatchesOnlyItself) {
    for (std::string text : {"a.b*c(", "C++ \\E \\Q x", "[x]{2}$^|?", "tab\there", "æ-ø"}) {
        auto p = Pattern::compile("^" + escape_pattern(text) + "$");
        ASSERT_TRUE(p) << text << ": " << p.error();
        EXPECT_TRUE(p->is_match(text)) << text;
        EXPECT_FALSE(p->is_match(text + "x")) << text;
    }
    auto dot = Pattern::compile_or_die(escape_pattern("a.b"));
    EXPECT_FALSE(dot.is_match("axb"));
}

TEST(Pattern, BadInputNeverBreaksMatching) {
    // Invalid UTF-8 in the subject matches nothing there but does not fail.
    auto p = Pattern::compile_or_die(R"(\w+)");
    const std::string bad = std::string("ab\xFF") + "cd";
    const auto all = p.find_all(bad);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1][0], "cd");
    // Catastrophic backtracking stops at the match limit: no match, no hang.
    auto evil = Pattern::compile_or_die("(a+)+$");
    EXPECT_FALSE(evil.is_match(std::string(40, 'a') + "b"));
}

// Runs of one class (or a class then a run of another) are matched by a
// scan of their own; each must find exactly what PCRE2 finds for the same
// pattern written as a group, from every start offset, over text with
// invalid bytes, characters past the scan's table and marks.
// Texts of words, spaces, marks, punctuation and broken UTF-8 in mixes.
std::vector<std::string> mixed_texts(std::vector<std::string> pieces) {
    for (const char* p : {"ord", " ", "Ærlig", "blåbær", "\xC2\xA0", "\xE2\x80\xAF", "-", ".", "42", "\xC2\xB2",
                          "e\xCC\x81", "\xE2\x80\x8D", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80",
                          "\xEF\xBF\xBD", "\xFF", "\xC3", "\xC0\x80", "\xED\xA0\x80", "\x80", "_", "\t\n",
                          "\xCE\xA3\xCF\x82", "\xC4\xB0"})
        pieces.emplace_back(p);
    std::vector<std::string> texts = {"", "\xFF", "ab\xFF" "cd", "\xE2\x80", "a\xF0\x9F\x98"};
    uint32_t x = 7;
    for (int n = 0; n < 300; ++n) {
        std::string t;
        for (int k = 0; k < 1 + n % 9; ++k) {
            x = x * 1664525u + 1013904223u;
            t += pieces[(x >> 8) % pieces.size()];
        }
        texts.push_back(t);
    }
    return texts;
}

// The span of a match, npos twice for none.
std::pair<std::size_t, std::size_t> span_of(const std::optional<Captures>& m) {
    return m ? std::pair{m->start(), m->end()} : std::pair{std::string::npos, std::string::npos};
}

// `fast` (matched by a scan or from where its rest matches) finds from every
// start what its `twin`, the same pattern as PCRE2 alone reads it, finds.
void expect_same_matches(const Pattern& a, const Pattern& b, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
        for (std::size_t from = 0; from <= t.size(); ++from)
            ASSERT_EQ(span_of(a.find(t, from)), span_of(b.find(t, from))) << "from " << from << " in " << t;
        ASSERT_EQ(a.replace_all(t, "<>"), b.replace_all(t, "<>")) << t;
    }
}

// `a` and `b` find every group of every match alike.
void expect_same_groups(const Pattern& fast, const Pattern& pcre2, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
        const auto a = fast.find_all(t), b = pcre2.find_all(t);
        ASSERT_EQ(a.size(), b.size()) << t;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i].size(), b[i].size());
            for (std::size_t g = 0; g < a[i].size(); ++g) {
                EXPECT_EQ(a[i].matched(g), b[i].matched(g)) << t;
                EXPECT_EQ(a[i][g], b[i][g]) << t;
            }
        }
    }
}

// `source`, matched by a way of its own, finds from every start what PCRE2
// alone finds, with every group of every match.
void expect_as_pcre2_alone(std::string_view source, const std::vector<std::string>& texts) {
    SCOPED_TRACE(source);
    const Pattern fast = Pattern::compile_or_die(source);
    const Pattern pcre2 = Pattern::compile_or_die("(?:" + std::string(source) + ")");
    expect_same_matches(fast, pcre2, texts);
    expect_same_groups(fast, pcre2, texts);
}

// A built-in pattern, tried at the places its start finder names, finds from
// every start what PCRE2 alone finds for its source, with every group.
void expect_as_pcre2_alone(const LazyPattern& lazy, const std::vector<std::string>& texts) {
    const std::string source = lazy.source();
    SCOPED_TRACE(source);
    const Pattern pcre2 = Pattern::compile_or_die("(?:" + source + ")");
    expect_same_matches(*lazy, pcre2, texts);
    expect_same_groups(*lazy, pcre2, texts);
}

void expect_same_matches(const char* fast, const char* twin, const std::vector<std::string>& texts) {
    SCOPED_TRACE(fast);
    expect_same_matches(Pattern::compile_or_die(fast), Pattern::compile_or_die(twin), texts);
}

// Class runs are matched by a scan; a pattern opening with runs of single
// classes ("\s*", ",?") from where its rest first matches, moved back over
// what the runs take; one opening with a rare class only where it holds.
TEST(Pattern, FastPathsFindWhatPcre2Finds) {
    const std::vector<std::string> texts =
        mixed_texts({"komma", "KOMMA", ",", ", ", "  ", "eh", "hm", "x", "xx", "y", "\n", " \n ", "1234", " kr", "Ab",
                     "K", "\xE2\x84\xAA", "k"});
    const std::pair<const char*, const char*> patterns[] = {
        {R"(\w+)", R"((?:\w)+)"},
        {R"(\s+)", R"((?:\s)+)"},
        {R"(\p{L}+)", R"((?:\p{L})+)"},
        {R"([\p{L}\p{N}]+)", R"((?:[\p{L}\p{N}])+)"},
        {R"([\p{L}\p{N}.]+)", R"((?:[\p{L}\p{N}.])+)"},
        {R"([\s\x{a0}\x{202f}]+)", R"((?:[\s\x{a0}\x{202f}])+)"},
        {R"([\s-]+)", R"((?:[\s-])+)"},
        {R"([\p{Ll}][\p{L}-]*)", R"((?:[\p{Ll}])(?:[\p{L}-])*)"},
        {R"([^\w\s]+)", R"((?:[^\w\s])+)"},
        {R"([^a-z]+)", R"((?:[^a-z])+)"},
        {R"(\W+)", R"((?:\W)+)"},
        {R"((?i)\s*\bkomma\b)", R"((?:(?i)\s*\bkomma\b))"},
        {R"(\s*,?\s*\b(?:eh|hm)\b([,.]?))", R"((?:\s*,?\s*\b(?:eh|hm)\b([,.]?)))"},
        {R"( *\n *)", R"((?: *\n *))"},
        {R"(\n *)", R"((?:\n *))"},
        {R"((?i)[\s.,]*\b(komma|hm\.?),? (\p{L}+))", R"((?:(?i)[\s.,]*\b(komma|hm\.?),? (\p{L}+)))"},
        {R"([,.]?\s*\b(eh|x)\b[,:.]?\s*)", R"((?:[,.]?\s*\b(eh|x)\b[,:.]?\s*))"},
        {R"([-,]?\s*\b(\w+)( ?kr))", R"((?:[-,]?\s*\b(\w+)( ?kr)))"},
        {R"(,\s*)", R"((?:,\s*))"},
        {R"(\s *)", R"((?:\s *))"},
        {R"(\s*\t\s*)", R"((?:\s*\t\s*))"},
        {R"([^.!?…]*(?:[.!?…]+|$))", R"((?:[^.!?…]*(?:[.!?…]+|$)))"},
        {R"(x?x*y)", R"((?:x?x*y))"},
        {R"(x*x?xy)", R"((?:x*x?xy))"},
        {R"(\s?\s?,?x)", R"((?:\s?\s?,?x))"},
        {R"(\s*(x)?)", R"((?:\s*(x)?))"},
        {R"(\s*x|y)", R"((?:\s*x|y))"},  // an alternative at the top: not a leading run
        {R"(\b(\d{2,})( ?kr))", R"((?:\b(\d{2,})( ?kr)))"},
        {R"(\b(\p{Lu}\w+) (\p{Lu}\w*))", R"((?:\b(\p{Lu}\w+) (\p{Lu}\w*)))"},
        {R"((?i)\b[K\d]\w*)", R"((?:(?i)\b[K\d]\w*))"},  // caseless: k and the Kelvin sign too
        {R"(((\d)x)+)", R"((?:((\d)x)+))"},
        {R"(\b\d|y)", R"((?:\b\d|y))"},
    };
    for (const auto& [fast, twin] : patterns) expect_same_matches(fast, twin, texts);
}

// A spoken word or phrase between boundaries, with its optional sign and
// spaces after, is matched by a scan: its caseless forms (capitals, the
// Kelvin and Angstrom signs, the long s), words going on in a letter, digit,
// mark or joiner, broken UTF-8 around and inside it, and a run of spaces
// before it taken by a leading run are found as PCRE2 finds them.
TEST(Pattern, KeywordsFindWhatPcre2Finds) {
    const std::vector<std::string> texts = mixed_texts(
        {"komma", "KOMMA", "Komma", "\xE2\x84\xAA" "omma", "kommaer", "komma\xCC\x81", "komma\xE2\x80\x8D", "x komma",
         "ny linje", "NY LINJE", "ny  linje", "ny\tlinje", ":", ",", " \n ", "\xC2\xA0", "sp\xC3\xB8rsm\xC3\xA5lstegn",
         "SP\xC3\x98RSM\xC3\x85LSTEGN", "sp\xC3\xB8rsm\xE2\x84\xAB" "lstegn", "\xC5\xBF" "mil" "efjes", "smilefjes", "kulepunkt",
         "neste punkt", ".", "sp\xC3\xB8rsm\xC3", "\xC3\xA5", "1komma", "_komma", "komma2"});
    for (const char* source :
         {R"((?i)\bkomma\b)", R"((?i)\bny linje\b[,:]?\s*)", R"((?i)\bspørsmålstegn\b)", R"((?i)\bkulepunkt\b\s*)",
          R"((?i)\bsmilefjes\b)", R"((?i)\s*\bkomma\b)", R"((?i)\s*\bny linje\b[,:]?\s*)", R"((?i)\s*\bkulepunkt\b\s*)",
          R"((?i)[,.]?\s*\bneste punkt\b[,:.]?\s*)", R"((?i)\bneste punkt\b[,:.]?\s*)"})
        expect_as_pcre2_alone(source, texts);
}

// A plain alternation of words between boundaries is matched by comparing
// the words in their order where one may open: a word that is another's
// start, a word going on, words beside broken UTF-8 and non-ASCII letters.
TEST(Pattern, WordListsFindWhatPcre2Finds) {
    const std::vector<std::string> texts = mixed_texts({"Mai", "Maien", "Mars", "Jul", "Julen", "Julaften", "Daglig",
                                                        " Leder", " leder", "Påske", "påske", "PÅSKE", "Ærlig", "ud",
                                                        "fået", "f\xC3", "Mai-", "Mai\xCC\x81", "\xE2\x80\x8D", "osv",
                                                        "mvh", "..", ". ", "Ny linje", "ny linje", "  \n", "\xC2\xA0"});
    for (const char* source : {R"(\b(Mai|Mars|Julaften|Jul|Julen|Daglig Leder|Daglig|Påske|Ærlig)\b)",
                               R"(\b(?:fået|ud)\b)", R"(\b(Daglig|Daglig Leder)\b)", R"(\b(Mai-Britt|Mai)\b)",
                               R"(\b(osv|mvh|Mai)\b(\.)?)", R"(\b(?:osv|mvh)\b(\.)?)", R"(\b(?:Ny linje|ny linje)\.\s*)",
                               R"(\s*\b(?:Ny linje|ny linje)\.\s*)", R"(\s*\b(osv|Mai)\b(\.)?)"})
        expect_as_pcre2_alone(source, texts);
}

// Whole words of given shapes (the hesitation sounds) are matched where a
// word starts by testing the whole run of word characters: runs going on in
// a digit, a mark or broken UTF-8, repeats of each bound, and the sign after.
TEST(Pattern, WordShapesFindWhatPcre2Finds) {
    const std::vector<std::string> texts =
        mixed_texts({"eh", "ehm", "Ehm", "eeeh", "hmm", "mm", "m", "mhm", "EEE", "ee", "eE", "\xC3\xB8hm", "\xC3\x86hm", "uhm",
                     "ehmm2", "ehm\xCC\x81", "e\xFF", "-", ",", ".", "x", "hmmmmmmmm", "mmmm", "eh,", "hm."});
    for (const char* source :
         {R"(\b(?:(?:[eE]+[hH]+[mM]*|[eE][hH][mM]+|[øØ]+[hH]+[mM]*|[æÆ]+[hH]+[mM]*|[uU]+[hH]+[mM]*|[hH]+[mM]+|[mM]{2,}|[mM][hH][mM]|ee+|EE+))\b([,.]?))",
          R"(\b(?:[mM]{2,3}|e[hH]{1}m?)\b)", R"(\s*,?\s*\b(?:(?:[eE]+[hH]+[mM]*|[hH]+[mM]+|ee+))\b([,.]?))",
          R"(^(?:(?:[eE]+[hH]+[mM]*|[øØ]+[hH]+[mM]*|[hH]+[mM]+)|(?:em|m))$)"})
        expect_as_pcre2_alone(source, texts);
    // A whole text of one sound.
    std::vector<std::string> words;
    for (const char* w : {"eh", "ehm", "em", "m", "mm", "Øhm", "øhm", "hm", "", "e", "ehm ", " ehm", "ehm\n", "eh\xFF",
                          "ehmx", "EHM", "uhm"})
        words.emplace_back(w);
    expect_as_pcre2_alone(R"(^(?:(?:[eE]+[hH]+[mM]*|[øØ]+[hH]+[mM]*|[hH]+[mM]+)|(?:em|m))$)", words);
    // Sounds joined by hyphens: as many as there are, the first as a group.
    std::vector<std::string> chains = mixed_texts({"eh", "-", "hm", "mm", "em", "x", "2", "--", "ehm", "Øhm"});
    for (const char* c : {"eh-hm", "eh-hm-mm", "eh-x", "eh-hm-", "eh--hm", "x-eh-hm", "eh-hm2", "ehm-em-m", "eh-hm-x-mm",
                          "eh-hm\xFF", "eh-\xC3hm", "(eh-hm)"})
        chains.emplace_back(c);
    expect_as_pcre2_alone(R"(\b((?:(?:[eE]+[hH]+[mM]*|[øØ]+[hH]+[mM]*|[hH]+[mM]+|[mM]{2,})|(?:em|m)))(?:-(?:(?:[eE]+[hH]+[mM]*|[øØ]+[hH]+[mM]*|[hH]+[mM]+|[mM]{2,})|(?:em|m)))+\b)",
                          chains);
}

// An alternation of phrases after a boundary is tried only where a run of
// letters is one of its first words and is followed by what may follow it:
// caseless forms (the long s, the Kelvin sign, dotted and dotless i),
// words with non-ASCII letters and runs going on in one are still found.
TEST(Pattern, FirstWordsFindWhatPcre2Finds) {
    std::vector<std::string> texts = mixed_texts(
        {"et", "ett", "ET", "Ett", " smilefjes", "komma", "KOMMA", ", punktum", " og punktum", "i", "I", " parentes",
         "v\xC3\xA5r", "V\xC3\x85R", " linje", "sin", "si", " ord", "\xC5\xBF" "ett", "\xC5\xBF" "in",
         "\xE2\x84\xAA" "omma", "\xC3\xA5r", ",", " ", "\xC4\xB1", "sett", "x", " x", " p", " P", " s", "\xC5\xBF",
         " a", "7"});
    // Each phrase whole, after and before other characters.
    for (const char* phrase :
         {"et smilefjes", "ETT SMILEFJES", "komma, punktum", "\xE2\x84\xAA" "omma og punktum", "i parentes",
          "\xC4\xB0 parentes", "\xC4\xB1 parentes", "v\xC3\xA5r linje", "V\xC3\x85R linje", "\xC3\xA5r linje",
          "\xC3\x85r linje", "sin ord", "\xC5\xBF" "i ord", "\xC5\xBF" "ett x", "sett x", "e x", "et x", "I ord", "i, x",
          "et,x", "ett", "settes x", "sitter ord", "i Parentes", "I ANF\xC3\x98RSELSTEGN", "ett \xC5\xBF" "milefjes",
          "et \xC5\xBF" "punktum", "komma og Punktum", "komma, kolon", "komma,punktum", "komma ,kolon", "i 7", "i, 7",
          "et p", "i a", "komma,", "s\xC4\xB1n ord", "S\xC4\xB0N ord", "s\xC4\xB1 x", "se\xE2\x84\xAA" "s x", "sek\xC5\xBF x", "hu\xC5\xBF z", "E\xE2\x84\xAA" "stra y",
          "ek\xC5\xBFtra y"})
        for (const char* before : {"", " ", "x", "\xC3\xB8", "1", "_"})
            for (const char* after : {"", " ", "x", "."}) texts.push_back(std::string(before) + phrase + after);
    const std::pair<const char*, const char*> patterns[] = {
        {R"((?i)\b(?:(?:et|ett) smilefjes|komma(?:,| og) punktum|i parentes|vår linje|(?:sin|si) \w+))",
         R"((?:(?i)\b(?:(?:et|ett) smilefjes|komma(?:,| og) punktum|i parentes|vår linje|(?:sin|si) \w+)))"},
        {R"((?i)\b(?:(?:år|ett) linje|i x|et, x|sin \w+))", R"((?:(?i)\b(?:(?:år|ett) linje|i x|et, x|sin \w+)))"},
        // The same with case (those without are phrases of their own, see below).
        {R"(\b(?:(?:et|ett) smilefjes|komma(?:,| og) punktum|i parentes|vår linje|(?:sin|si) \w+))",
         R"((?:\b(?:(?:et|ett) smilefjes|komma(?:,| og) punktum|i parentes|vår linje|(?:sin|si) \w+)))"},
        {R"(\b(?:(?:år|ett) linje|i x|et, x|sin \w+))", R"((?:\b(?:(?:år|ett) linje|i x|et, x|sin \w+)))"},
        {R"(\b(?:(et|ett|I) (\w+)|sin (\w+)|vår (x)|e (x)))", R"((?:\b(?:(et|ett|I) (\w+)|sin (\w+)|vår (x)|e (x))))"},
        {R"((?i)\b(?:(?:i|et)(?: |, )\w|ett x|si x|komma x))", R"((?:(?i)\b(?:(?:i|et)(?: |, )\w|ett x|si x|komma x)))"},
        // What may follow the space or comma: letters of either case, digits, a group of them.
        {R"((?i)\b(?:(?:et|ett) (?:smilefjes|punktum)|i (?:parentes|anførselstegn)|komma(?:,| og) (?:punktum|kolon)|i(?:, | )7|sin \w+))",
         R"((?:(?i)\b(?:(?:et|ett) (?:smilefjes|punktum)|i (?:parentes|anførselstegn)|komma(?:,| og) (?:punktum|kolon)|i(?:, | )7|sin \w+)))"},
        // A first word going on in a letter with a non-ASCII caseless partner.
        {R"((?i)\b(?:seks x|tolv x|ekstra y|hus z))", R"((?:(?i)\b(?:seks x|tolv x|ekstra y|hus z)))"},
        {R"(\b(?:et Punktum|i parentes|komma(?:,|, og) kolon|ett (?:x|Y)))", R"((?:\b(?:et Punktum|i parentes|komma(?:,|, og) kolon|ett (?:x|Y))))"},
        // A quantified word, no space or comma after a word, too few alternatives: left to PCRE2.
        {R"((?i)\b(?:et? x|sett x|i x|si x))", R"((?:(?i)\b(?:et? x|sett x|i x|si x)))"},
        {R"((?i)\b(?:ett|sett|i|si)\b)", R"((?:(?i)\b(?:ett|sett|i|si)\b))"},
        {R"((?i)\b(?:et|ett|sett) x)", R"((?:(?i)\b(?:et|ett|sett) x))"},
    };
    for (const auto& [fast, twin] : patterns) expect_same_matches(fast, twin, texts);
}

// A caseless alternation of phrases after a boundary is matched where a word
// opens with one of its first letters, trying the alternatives and the
// pieces of each group in their order: pieces that are others' starts
// ("satt" before "setter"), an optional letter, a word run or a boundary
// at the end, caseless forms (capitals, the long s, the Kelvin and Angstrom
// signs; not the dotted or dotless i), words going on in a letter, digit or
// mark, broken UTF-8 inside and around, and long texts.
TEST(Pattern, PhrasesFindWhatPcre2Finds) {
    std::vector<std::string> texts = mixed_texts(
        {"sette", "satt", "setter", " punktum", " for", "for", " ordet", "ordet ", "med", " nye", " ny", " linje", "en",
         "ei", ",", " og", " eller", " komma", "KOMMA", "Punktum", "\xC5\xBF" "ette", "\xE2\x84\xAA" "omma", "ett",
         "et", " sm\xC3\xA5", "SM\xC3\x85", "sm\xE2\x84\xAB", "\xC4\xB0", "\xC4\xB1", " x", "2", "\xCC\x81"});
    for (const char* phrase :
         {"sette punktum for", "setter punktum for", "satt punktum for", "SETTA PUNKTUM FOR", "\xC5\xBF" "atte punktum for",
          "sette punktum foran", "sette punktum for2", "sette punktum for\xCC\x81", "med ordet hei", "ordet \xC3\xA6rlig",
          "med ordet", "med ordet ", "ordet 12x", "ordet _x", "en ny linje", "en nye linje", "ei nyee linje", "ny linje",
          "denne nye linje", "\xE2\x84\xAA" "omma, punktum", "komma og komma", "komma eller Kolon", "komma,kolon",
          "komma ,kolon", "punktum finale", "et sm\xC3\xA5tt", "ett sm\xE2\x84\xAB" "tt", "i parentes", "\xC4\xB0 parentes",
          "i par\xFF" "entes", "sette\xC3 punktum for", "med ordet\xFF", "en ny linje\xC3", "x-en ny linje"})
        for (const char* before : {"", " ", "x", "\xC3\xB8", "1", "_", "-", "\xFF"})
            for (const char* after : {"", " ", "x", ".", "\xFF"}) texts.push_back(std::string(before) + phrase + after);
    std::string long_text;
    for (int n = 0; n < 300; ++n) long_text += n % 7 == 0 ? "satt punktum for " : n % 5 == 0 ? "ORDET hei, " : "det var sett ";
    texts.push_back(long_text);
    for (const char* source :
         {R"((?i)\b(?:(?:sette|satt|setter|setta) punktum for\b|med ordet \w+|ordet \w+|(?:en|ei|denne) nye? linje\b|(?:komma|punktum)(?:,| og| eller) (?:komma|kolon|punktum)\b|punktum finale\b|i parentes))",
          R"((?i)\b(?:(?:et|ett) småt?t|ett (?:x|sm)|i par|sette|satt(?:e|er) punktum|satt))",
          R"((?i)\b(?:(?:en|ei)(?: ny|, ny)e?\b|ordet\b|ordet \w+))"})
        expect_as_pcre2_alone(source, texts);
    expect_as_pcre2_alone(commands::protected_phrases().source(), texts);
}

// A built-in pattern given the places its matches can start is tried by
// PCRE2 there only: it must find from every start what PCRE2 alone finds,
// with caseless partners (the long s, the Kelvin and Angstrom signs),
// other scripts' digits, a boundary inside a word (after a hyphen or a
// sign) and broken UTF-8 around the places.
TEST(Pattern, StartFindersFindWhatPcre2Finds) {
    std::vector<std::string> texts = mixed_texts(
        {" og ", "og", "spise", "SPISE", "hoppe", "\xC3\xA5", "\xC3\x85", " punktum ", " PRIKK ", " pun\xE2\x84\xAA" "tum ",
         "pdf", "no", "-", ", ", "jeg", "du", "p\xC3\xA5", "det", "den", "\xC5\xBF" "eks", "seks", "12", "3",
         "\xD9\xA3", "\xEF\xBC\x91", "\xC3\xA5tte", "\xE2\x84\xAB" "tte", " nei", ", nei, ", " kroner", "til ",
         "mandag ", " 17.5", "17.05.", " klokka", ". ", "! ", "?", "\n", "\n- ", "\n1. ", "a", "\xE2\x80\xA6", " liksom ", "  ,", " .", "bl", "f.", " eks", "PDF", " en",
         " ene", "fredag", "l\xC3\xB8rdag", " eh, ", "\xC3\xB8hm", "2024", " kr"});
    for (const char* phrase :
         {"spise og drikke", "g\xC3\xA5 og kj\xC3\xB8pe", "l\xC3\xB8pe og hoppe", "fil punktum pdf", "x-fil prikk no", "rapport PUNKTUM Docx",
          "jeg, jeg", "vi gikk, vi", "p\xC3\xA5 huset, p\xC3\xA5", "Det, det er", "tre, nei, fire", "ti nei elleve",
          "\xC3\xA5tte, nei, ni", "se\xE2\x84\xAA" "s, nei, sju", "sek\xC5\xBF nei to", "f\xC4\xB1re, nei, fem",
          "p\xC3\xA5 \xC3\xA5tte, nei", "x\xC3\xA5tte nei ni", "\xC5\xBF" "eks, nei, sju", "12 500 kroner, nei, 15 000 kroner", "2 km, eller nei, 3 km",
          "til 17.5", "mandag 3.4 klokka ti", "den 1.12.", "P\xC3\x85 12.12", "s\xC3\xB8ndag \xD9\xA3.4", ". hei",
          "! nei", "\n- ok", "\n2. punkt", "\xE2\x80\xA6jeg, du", "fil-navn punktum json", "jeg tror liksom at", "vi m\xC3\xA5 liksom gj\xC3\xB8re", "det er p\xC3\xA5 en m\xC3\xA5te rart",
          "skal liksom p\xC3\xA5 en m\xC3\xA5te g\xC3\xA5", "17. mai, nei, 18. mai", "1. JUNI, altså 2. juni", "Vi HAR liksom ikke",
          "hei  , du", "ja ; nei", "ok   ?", "bl.a. det", "f. eks", "T.O. v", "m s", "PDF en", "TV-en", "\xC3\x86\xC3\x98 ene",
          "cv er", "mva ets", "fredag, nei, l\xC3\xB8rdag", "S\xC3\xB8ndag klokka ti, altsa, mandag", "tysdag altså onsdag",
          "ord, eh, ord", "ord, uhm, ord", "ehm, ja", ". \xC3\xB8h - ja", "\nmm ja", "? EEE ok", "! Dem to ord",
          "Ok da, vi", "\nOkei, s\xC3\xA5 g\xC3\xA5r", "Altså det", ". krøllalfa Kari", "\nalfa-krøll-tegn, Per",
          "Ehm, kan du skriv det formelt", ". gjør teksten mer uformell", "og lag den litt kortere", "12, \xC3\xB8hm, tre", "x, mm, y", "ja, Ehm, nei", "4500 kroner", "12000kr", "1234 NOK", "\xD9\xA3\xD9\xA3\xD9\xA3\xD9\xA3 kr",
          // A weekday's time as long as it may be, a number with its unit, and a correction after them.
          "mandag klokka kvart over  10.30 12.5, nei, tirsdag", "l\xC3\xB8rdag kl. halv  ti ni altså s\xC3\xB8ndag",
          "fredag klokken kvart p\xC3\xA5 ti.15 a b nei fredag", "\xD9\xA3 \xD9\xA3\xC2\xA0\xD9\xA3 \xE2\x84\xAA" "ilometer, eller rettere sagt, 4 km",
          "tolv \xC5\xBF" "ekunder, BEKLAGER, elleve", "1 2 3 4 5 6 7 8 9 jeg mener 2", "\xC3\xA5tte %, sorry, ni %", "to x, nei, tre"})
        for (const char* before : {"", " ", "x", "\xC3\xB8", "1", "_", "-", "\xE2\x80\xA6"})
            for (const char* after : {"", " ", "x", "."}) texts.push_back(std::string(before) + phrase + after);
    std::size_t found = 0;
    for (const LazyPattern* lazy : LazyPattern::registry()) {
        if (!lazy->starts()) continue;
        ++found;
        expect_as_pcre2_alone(*lazy, texts);
    }
    EXPECT_GE(found, 15u);
}

// Two listed words joined by ", ", each with an optional run of letters
// after it, are matched at the places their finder names: the words in
// their order ("de" before "dere"), caseless forms (capitals, the Angstrom
// sign in "på", the long s in "som"), runs going on in a digit, mark or
// broken UTF-8, and every group of every match, as PCRE2 finds them.
TEST(Pattern, WordPairsFindWhatPcre2Finds) {
    std::vector<std::string> texts = mixed_texts({"jeg", "JEG", "de", "dere", "DeRe", "p\xC3\xA5", "P\xC3\x85",
                                                  "p\xE2\x84\xAB", "\xC3\xA5", "\xC5\xBF" "om", ", ", ",", " ", "gikk",
                                                  " hus", "2", "\xCC\x81", "\xC3\xB8", "den", "det", "i", "I"});
    for (const char* phrase :
         {"jeg, jeg", "jeg gikk, jeg gikk", "jeg gikk, jeg", "jeg, jeg gikk", "de, dere", "dere, de", "dere gikk, dere",
          "DET, det er", "p\xC3\xA5 huset, P\xE2\x84\xAB huset", "\xC3\xA5, \xC3\xA5", "\xC5\xBF" "om, som",
          "jeg gikk2, jeg", "jeg, jeg gikk2", "jeg, jeg gikk\xCC\x81", "jeg g\xC3\xB8r, jeg", "jeg, jeg\xFF", "jeg\xFF, jeg",
          "jeg gi\xC3, jeg", "i, i", "I hus, i hus x", "jeg,  jeg", "jeg ,jeg", "jeg gikk , jeg", "til, til 2"})
        for (const char* before : {"", " ", "x", "\xC3\xB8", "1", "-"})
            for (const char* after : {"", " ", "x", ".", "2"}) texts.push_back(std::string(before) + phrase + after);
    std::string long_text;
    for (int n = 0; n < 200; ++n) long_text += n % 9 == 0 ? "vi gikk, vi gikk hjem. " : "det var, kanskje det. ";
    texts.push_back(long_text);
    for (const LazyPattern* lazy : LazyPattern::registry()) {
        if (lazy->starts() && lazy->source().ends_with("( [\\p{L}]+)?\\b")) expect_as_pcre2_alone(*lazy, texts);
    }
}

// Each of `letters` with every character PCRE2 itself (UTF and UCP, as the
// library compiles) matches caselessly for it, found over every code point.
std::map<char32_t, std::vector<std::string>> caseless_forms_by_pcre2(std::u32string_view letters) {
    std::string every;
    for (char32_t c = 1; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF) every += utf8(c);
    std::map<char32_t, std::vector<std::string>> forms;
    for (const char32_t letter : letters) {
        const std::string source = "(?i)" + utf8(letter);
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                         PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        EXPECT_NE(code, nullptr) << source;
        if (!code) continue;
        pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
        for (PCRE2_SIZE at = 0;
             pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(every.data()), every.size(), at, 0, md, nullptr) > 0;) {
            const PCRE2_SIZE* span = pcre2_get_ovector_pointer(md);
            forms[letter].push_back(every.substr(span[0], span[1] - span[0]));
            at = span[1];
        }
        pcre2_match_data_free(md);
        pcre2_code_free(code);
    }
    return forms;
}

std::string utf8_of(std::u32string_view word) {
    std::string out;
    for (const char32_t c : word) out += utf8(c);
    return out;
}

// `word` written with each of its letters as each of its caseless forms in
// turn, then wholly in the first forms and wholly in the last.
std::vector<std::string> caseless_spellings(std::u32string_view word,
                                            const std::map<char32_t, std::vector<std::string>>& forms) {
    const auto spelt = [&](auto form_of) {
        std::string out;
        for (std::size_t k = 0; k < word.size(); ++k) out += form_of(k);
        return out;
    };
    const auto plain = [&](std::size_t k) { return utf8(word[k]); };
    std::vector<std::string> out;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (const auto f = forms.find(word[i]); f != forms.end())
            for (const std::string& form : f->second)
                out.push_back(spelt([&](std::size_t k) { return k == i ? form : plain(k); }));
    for (const bool last : {false, true})
        out.push_back(spelt([&](std::size_t k) {
            const auto f = forms.find(word[k]);
            return f == forms.end() ? plain(k) : last ? f->second.back() : f->second.front();
        }));
    return out;
}

// The weekday and number slots' finders read their days, numbers and
// correction phrases caselessly before PCRE2 is asked, as the phrase scan
// reads its pieces: with every character PCRE2 matches caselessly for their
// letters (asked of PCRE2, not only the capitals, the Kelvin and Angstrom
// signs and the long s) and none that it does not (the dotted and dotless
// i, sharp s, fullwidth K, other Latin-1 letters, broken UTF-8). The scan
// of the words must find what PCRE2 alone finds, and the slots what PCRE2
// alone finds with every group.
TEST(Pattern, SlotWordsAreReadWithEveryCaselessFormPcre2Knows) {
    const std::vector<std::u32string_view> days = {U"mandag", U"tirsdag", U"onsdag", U"torsdag", U"fredag", U"lørdag",
                                                   U"søndag", U"måndag", U"tysdag",  U"laurdag", U"sundag"};
    const std::vector<std::u32string_view> numbers = {U"en",  U"ett",  U"to", U"tre", U"fire",   U"fem",  U"seks",
                                                      U"sju", U"syv", U"åtte", U"ni", U"ti", U"elleve", U"tolv"};
    const std::vector<std::u32string_view> phrases = {U"altså",       U"beklager",  U"eller nei", U"eller rettere sagt",
                                                      U"jeg mener",   U"korreksjon", U"mener jeg", U"nei",
                                                      U"rettere sagt", U"sorry",     U"unnskyld"};
    const auto forms = caseless_forms_by_pcre2(U"abcdefghijklmnopqrstuvwxyzæøå");
    for (const auto& [letter, f] : forms) ASSERT_GE(f.size(), 2u) << utf8(letter);  // the letter and its capital
    const char* not_forms[] = {"\xC4\xB0", "\xC4\xB1", "\xC3\x9F", "\xE1\xBA\x9E", "\xEF\xBC\xAB", "\xC3\xA4",
                               "\xC3\x84", "\xC3", "\xE2\x84", "\xFF"};
    // Each word with each letter in turn as each character that is none of its forms, and in its spellings.
    std::vector<std::string> words, slots;
    std::string source = "(?i)\\b(?:";
    for (const auto* list : {&days, &numbers, &phrases})
        for (const std::u32string_view w : *list) {
            source += utf8_of(w) + "\\b|";
            for (std::size_t i = 0; i < w.size(); ++i)
                for (const char* miss : not_forms)
                    words.push_back(utf8_of(w.substr(0, i)) + miss + utf8_of(w.substr(i + 1)));
        }
    source.back() = ')';
    for (const std::u32string_view day : days)
        for (const std::string& d : caseless_spellings(day, forms)) {
            words.push_back(d);
            for (const std::string& t : {d + " nei tirsdag", d + ", alts\xC3\xA5, fredag", "fredag, nei, " + d,
                                         d + " klokka ti nei " + d, "x" + d + " nei fredag"})
                slots.push_back(t);
        }
    for (const std::u32string_view number : numbers)
        for (const std::string& n : caseless_spellings(number, forms)) {
            words.push_back(n);
            for (const std::string& t : {n + ", nei, to", n + " km, sorry, " + n, "tre nei " + n, n + "1 nei to"})
                slots.push_back(t);
        }
    for (const std::u32string_view phrase : phrases)
        for (const std::string& p : caseless_spellings(phrase, forms)) {
            words.push_back(p);
            for (const std::string& t : {"fredag, " + p + ", mandag", "to " + p + " tre", "12 kr " + p + " 13 kr",
                                         "seks, " + p + "x, sju"})
                slots.push_back(t);
        }
    for (const std::string& w : std::vector(words))
        for (const char* before : {" ", "x", "\xC3\xB8"})
            for (const char* after : {" ", "x", "\xC3\xB8", "\xFF"}) words.push_back(before + w + after);
    EXPECT_NE(built::path_of(source), 0) << "the words are read by a scan of their own";
    expect_as_pcre2_alone(source, words);
    std::size_t found = 0;
    for (const LazyPattern* lazy : LazyPattern::registry()) {
        if (lazy->starts() != starts::weekday_before_correction && lazy->starts() != starts::number_before_correction)
            continue;
        ++found;
        expect_as_pcre2_alone(*lazy, slots);
    }
    EXPECT_EQ(found, 2u);
}

// The interpreter matches a subject checked once as valid UTF-8 with a code
// of its own and one with invalid bytes with the code that allows them:
// either finds what the machine code finds, from every character's start,
// also where a search calls PCRE2 many times over one subject.
TEST(Pattern, InterpreterFindsWhatTheJitFinds) {
    std::vector<std::string> texts = mixed_texts({"komma", "KOMMA", ", ", "eh", "hm", " og ", "Per", "Kari", "\n", "12", " kr"});
    for (const char* piece : {"eh hm komma ", "\xFF", "Per Kari ", "12 kr "})
        texts.push_back([&] {
            std::string t;
            for (int n = 0; n < 40; ++n) t += n % 13 == 12 ? std::string("\xC3") : std::string(piece);
            return t;
        }());
    for (const char* source : {R"((?i)\bkomma\b)", R"(\s*,?\s*\b(?:eh|hm)\b([,.]?))", R"(\b(\p{Lu}\w+) (\p{Lu}\w*))",
                               R"((?i)\b(?:eh|hm|og|komma|kr)\b)", R"(\b(\d{2,})( ?kr))", R"((^|[.!?]\s+|\n)(\p{Ll}))"}) {
        SCOPED_TRACE(source);
        const auto interpreted = Pattern::compile(source, Pattern::Jit::Off);
        const auto jitted = Pattern::compile(source, Pattern::Jit::On);
        for (const std::string& t : texts) {
            for (std::size_t from = 0; from <= t.size(); ++from)
                if (from == t.size() || (static_cast<unsigned char>(t[from]) & 0xC0) != 0x80) {
                    ASSERT_EQ(span_of(interpreted->find(t, from)), span_of(jitted->find(t, from))) << from << " in " << t;
                }
            ASSERT_EQ(interpreted->replace_all(t, "<>"), jitted->replace_all(t, "<>")) << t;
        }
    }
}

TEST(Pattern, CompileErrorsAreReported) {
    EXPECT_FALSE(Pattern::compile("(unclosed"));
    EXPECT_FALSE(Pattern::compile(R"([\W])"));  // no rewrite for \W in a class
    EXPECT_TRUE(Pattern::compile(R"(\Qa\w\E)"));
    EXPECT_TRUE(Pattern::compile_or_die(R"(\Q\w\E)").is_match("\\w"));
    EXPECT_TRUE(Pattern::compile_or_die(R"([]a]+)").is_match("]"));
    EXPECT_TRUE(Pattern::compile_or_die(R"([[:alpha:]\w]+)").is_match("é"));
}

TEST(PatternDeathTest, BuiltInCompileFailureStopsTheProcess) {
    EXPECT_DEATH(Pattern::compile_or_die("(bad"), "bad built-in pattern: ");
}

}  // namespace
}  // namespace sorvi_text
