#include "sorvi_text/prefilter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sorvi_text/pattern.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/spoken_symbols.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text {
namespace {

// The characters a caseless needle may hold.
std::vector<char32_t> foldable_chars() {
    std::vector<char32_t> all;
    for (char32_t c = 0; c < 0x80; ++c) all.push_back(c);
    for (const char32_t c : {U'å', U'Å', U'æ', U'Æ', U'ø', U'Ø'}) all.push_back(c);
    return all;
}

// fold() must put a character and each of its caseless partners, as PCRE2
// sees them, on one character, and no other character there.
TEST(Prefilter, FoldJoinsExactlyThePartnersPcre2MatchesCaselessly) {
    std::string every;
    for (char32_t c = 0; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF) append_utf8(every, c);
    std::string set = "(?i)[";
    for (const char32_t c : foldable_chars()) set += escape_pattern(utf8(c));
    set += "]";
    // Every character that matches any of them caselessly.
    std::set<char32_t> partners;
    for (const auto& m : Pattern::compile_or_die(set).find_all(every)) partners.insert(decode_at(m[0], 0).cp);
    ASSERT_GT(partners.size(), 130u);
    for (const char32_t c : foldable_chars()) {
        const Pattern caseless = Pattern::compile_or_die("(?i)" + escape_pattern(utf8(c)));
        for (const char32_t x : partners) {
            const bool pcre2 = caseless.is_match(utf8(x));
            EXPECT_EQ(pcre2, prefilter::fold(utf8(x)) == prefilter::fold(utf8(c)))
                << "U+" << std::hex << static_cast<std::uint32_t>(x) << " against U+" << static_cast<std::uint32_t>(c);
        }
    }
    // Characters that partner none of them fold to themselves.
    for (const char32_t x : {U'é', U'É', U'ß', U'ẞ', U'İ', U'ı', U'µ', U'Σ', U'ς'})
        EXPECT_EQ(prefilter::fold(utf8(x)), utf8(x));
}

// A long text folds as its characters one by one, wherever a character
// falls among the blocks of ASCII bytes read together.
TEST(Prefilter, FoldOfATextIsTheFoldOfItsCharacters) {
    std::vector<std::string> chars;
    for (const char32_t c : foldable_chars()) chars.push_back(utf8(c));
    for (const char* c : {"\xC5\xBF", "\xE2\x84\xAA", "\xE2\x84\xAB", "\xC3\xA9", "\xFF", "\xC3"}) chars.emplace_back(c);
    for (std::size_t shift = 0; shift < 9; ++shift) {
        std::string text(shift, 'Q'), expected = prefilter::fold(std::string(shift, 'Q'));
        for (std::size_t k = 0; k < chars.size() * 3; ++k) {
            const std::string& c = chars[(k * 7 + shift) % chars.size()];
            text += c;
            expected += prefilter::fold(c);
        }
        EXPECT_EQ(prefilter::fold(text), expected) << shift;
    }
}

TEST(Prefilter, NeedlesAreReadFromTheSource) {
    using V = std::vector<std::string>;
    const struct {
        const char* source;
        std::optional<std::pair<V, V>> needles;  // exact, folded
    } cases[] = {
        {R"(\bnytt avsnitt\b)", std::pair{V{"nytt avsnitt"}, V{}}},
        {R"((?i)\bnytt avsnitt\b)", std::pair{V{}, V{"nytt avsnitt"}}},
        {R"((?i)Ærlig|(?-i:Kari))", std::pair{V{"Kari"}, V{"ærlig"}}},
        {R"((?i:hei) alle)", std::pair{V{}, V{"hei alle"}}},
        {R"(krøll[- ]?alfa)", std::pair{V{"krøll-alfa", "krøll alfa", "krøllalfa"}, V{}}},
        {R"((?:punktum|prikk)\s+\w+)", std::pair{V{"punktum", "prikk"}, V{}}},
        {R"((?<=x)y\.z{2})", std::pair{V{"y.zz"}, V{}}},
        {R"(\Qa.b\E+)", std::pair{V{"a."}, V{}}},  // "+" repeats the "b" alone
        {R"(x\Qab\E?y)", std::pair{V{"xaby", "xay"}, V{}}},  // the quantifier takes the last quoted character
        {R"((?i)élan)", std::pair{V{}, V{"lan"}}},   // é has caseless partners fold() does not join
        {R"(\w+)", std::nullopt},
        {R"((a)\1)", std::nullopt},                  // back-reference: not followed
        {R"((?x) a b )", std::nullopt},
        {R"(ab\Kc)", std::nullopt},
        {R"(abc|\d)", std::nullopt},                 // one alternative without a literal
        {R"((?:abc)?d*)", std::nullopt},
        {R"([^abc]x?)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        const auto got = prefilter::needles_of(c.source);
        ASSERT_EQ(got.has_value(), c.needles.has_value());
        if (!got) continue;
        EXPECT_EQ(std::set<std::string>(got->exact.begin(), got->exact.end()),
                  std::set<std::string>(c.needles->first.begin(), c.needles->first.end()));
        EXPECT_EQ(std::set<std::string>(got->folded.begin(), got->folded.end()),
                  std::set<std::string>(c.needles->second.begin(), c.needles->second.end()));
    }
}

// The build reads the built-in patterns' needles: they are those their
// sources give when read now.
TEST(Prefilter, BuiltNeedlesAreThoseTheSourcesGive) {
    std::size_t with_needles = 0;
    for (const LazyPattern* p : LazyPattern::registry()) {
        const std::string source = p->source();
        SCOPED_TRACE(source);
        const auto built = prefilter::needles_of(source);
        const auto read = prefilter::read_needles(source);
        ASSERT_EQ(built.has_value(), read.has_value());
        if (!built) continue;
        ++with_needles;
        EXPECT_EQ(built->exact, read->exact);
        EXPECT_EQ(built->folded, read->folded);
        EXPECT_EQ(built->exact_folded, read->exact_folded);
    }
    EXPECT_GT(with_needles, 50u);
}

// `f()` with every pattern searching every text.
template <class F>
auto without_needles(F f) {
    prefilter::g_consulted = false;
    auto result = f();
    prefilter::g_consulted = true;
    return result;
}

// The needle's case variants as they may come in a text: capitals, the
// KELVIN / LONG S / ANGSTROM signs, a combining mark, a byte short.
std::vector<std::string> variants(const std::string& needle) {
    std::string upper, signs, marked, title;
    for (std::size_t i = 0; i < needle.size();) {
        const auto d = decode_at(needle, i);
        const std::string one = needle.substr(i, d.len);
        char32_t up = d.cp;
        if (d.cp >= 'a' && d.cp <= 'z') up = d.cp - 32;
        if (d.cp == U'å' || d.cp == U'æ' || d.cp == U'ø') up = d.cp - 0x20;
        append_utf8(upper, up);
        append_utf8(title, i == 0 ? up : d.cp);
        signs += d.cp == 'k' ? "\xE2\x84\xAA" : d.cp == 's' ? "\xC5\xBF" : d.cp == U'å' ? "\xE2\x84\xAB" : one;
        marked += one;
        if (i == 0) marked += "\xCC\x81";
        i += d.len;
    }
    return {needle, upper, title, signs, marked, needle.substr(1), needle.substr(0, needle.size() - 1)};
}

// Every built-in pattern, and a few sources that stretch the reader, finds
// with its needles what it finds without them, over texts made of its own
// needles in every case form, invalid bytes, emoji and combining marks.
TEST(Prefilter, PatternsFindWithNeedlesWhatTheyFindWithout) {
    std::vector<std::string> sources;
    for (const LazyPattern* p : LazyPattern::registry()) sources.push_back(p->source());
    for (const char* s : {R"((?i)(?<!\w)kl\.? ?(\d+))", R"((?i)Søk|(?-i:Åse)|æ[rR]e)", R"(((?i)ks)S\b)",
                          R"(\x{212a}elvin|\x{e5}r)", R"((?i)[ås]ted{2}\b)", R"((?s)a.b\Q?*\E)",
                          R"((?i:k)(?:x|y)?z{1,3})", R"((?m)^ok$)"})
        sources.push_back(s);
    const std::string noise[] = {" ", "", "\n", ". ", ", ", "\xFF", "\xC3", "\xF0\x9F\x98\x80", "e\xCC\x81",
                                 "\xE2\x80\xAF", "\xC2\xA0", "Ord", "42", "\t", "-", "\xCE\xA3", "\xE2\x84"};
    std::size_t filtered = 0;
    for (const std::string& source : sources) {
        SCOPED_TRACE(source);
        const auto p = Pattern::compile(source);
        ASSERT_TRUE(p);
        const auto needles = prefilter::needles_of(source);
        std::vector<std::string> pieces(std::begin(noise), std::end(noise));
        if (needles) {
            ++filtered;
            for (const auto* list : {&needles->exact, &needles->folded})
                for (const auto& n : *list)
                    for (auto& v : variants(n)) pieces.push_back(std::move(v));
        }
        std::vector<std::string> texts = {""};
        uint32_t x = 11;
        for (int n = 0; n < 80; ++n) {
            std::string t;
            for (int k = 0; k < 1 + n % 7; ++k) {
                x = x * 1664525u + 1013904223u;
                t += pieces[(x >> 8) % pieces.size()];
            }
            texts.push_back(std::move(t));
        }
        const auto spans = [](const std::optional<Captures>& m) {
            return m ? std::pair{m->start(), m->end()} : std::pair{std::string::npos, std::string::npos};
        };
        for (const std::string& t : texts) {
            ASSERT_EQ(p->replace_all(t, "<>"), without_needles([&] { return p->replace_all(t, "<>"); })) << t;
            for (std::size_t from = 0; from <= t.size(); from += 1 + t.size() / 5)
                ASSERT_EQ(spans(p->find(t, from)), without_needles([&] { return spans(p->find(t, from)); }))
                    << "from " << from << " in " << t;
        }
    }
    EXPECT_GT(filtered, sources.size() / 3);
}

// A long text made by replacing pieces of another gets its summary patched
// from the other's: every built-in pattern searches it as it would the
// text whole, also where a replacement holds signs that fold shorter.
TEST(Prefilter, TextsMadeByReplacingPiecesAreSearchedAsWhole) {
    std::string t;
    for (int i = 0; i < 30; ++i) t += "Ord komma \xC3\x85SE punktum kulepunkt elvin smilefjes, nytt avsnitt. hei ";
    const Pattern words = Pattern::compile_or_die(R"(\b(?:komma|Ord|\x{c5}SE|elvin|hei|KOMMA)\b)");
    // The signs that fold shorter come in the last rounds: from then on the
    // summary is built whole.
    const std::vector<std::string> pieces = {"",  "x", "KOMMA", "\xC3\xA5", "Nytt Avsnitt", "punktum ny linje", "Hei",
                                             "\xC3\x98", "\xC5\xBF", "\xE2\x84\xAB"};
    for (std::size_t round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::size_t n = round;
        const std::size_t kinds = round < 5 ? pieces.size() - 2 : pieces.size();
        t = words.replace_all(t, [&](const Captures&) { return pieces[n++ % kinds]; });
        for (const LazyPattern* lazy : LazyPattern::registry()) {
            const Pattern& p = lazy->get();
            ASSERT_EQ(p.replace_all(t, "<>"), without_needles([&] { return p.replace_all(t, "<>"); }))
                << p.source() << "\n" << t;
        }
    }
}

// The whole engine gives the same text with and without needles, for the
// fuzz seeds and a dictation, under each level, layout and style.
TEST(Prefilter, TheEngineWritesTheSameWithoutNeedles) {
    std::vector<std::string> texts = {
        "hei alle sammen komma eh jeg ville bare si at møtet på Mandag 3.5 blir flyttet punktum vi sees bl a på "
        "åttitallet-kvelden i Oslo og ehm du kan ta med rapport punktum pdf hvis du har den punktum ny linje "
        "KULEPUNKT melk kulepunkt brød han sa sitat kom hit slutt sitat takk for sist med vennlig hilsen Kari",
        "Hei Kari,\n\nTakk for møtet på teams i går smilefjes. Vi møtes på mandag, nei vent, på tirsdag klokka "
        "ti i Oslo. Jeg sender rapporten til ola krøllalfa firma punktum no. Med vennlig hilsen per hansen",
        "PUNKTUM Komma nytt \xE2\x84\xAA\xC5\xBFt avsnitt \xFF\xC3 Ærlig talt ÅSE øh e\xCC\x81 \xF0\x9F\x98\x80",
    };
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(vokra::test_paths::vokra_source_dir) / "sorvi-text/fuzz/corpus")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        texts.push_back(bytes.str());
    }
    ASSERT_GT(texts.size(), 10u);
    sorvi_text::pipeline::Pipeline engine;
    engine.use_vocabulary = true;
    for (const std::string& text : texts) {
        for (int level = 0; level <= 3; ++level)
            for (int layout = 0; layout <= 4; ++layout)
                for (int style = 0; style <= 2; style += 2) {
                    sorvi_text::pipeline::CleanOptions o;
                    o.level = static_cast<std::uint8_t>(level);
                    o.layout_kind = static_cast<std::uint8_t>(layout);
                    o.style = static_cast<std::uint8_t>(style);
                    const auto write = [&] {
                        return engine.process(text, {}, o).text + "\x01" +
                               commands::apply_spoken_symbols(engine, text, std::nullopt, o);
                    };
                    ASSERT_EQ(write(), without_needles(write))
                        << "level " << level << " layout " << layout << " style " << style << ": " << text;
                }
    }
}

}  // namespace
}  // namespace sorvi_text
