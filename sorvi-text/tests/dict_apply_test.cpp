#include <gtest/gtest.h>

#include "dict_fixture.h"
#include "sorvi_text/dict.h"
#include "sorvi_text/near.h"
#include "stage_case.h"

namespace sorvi_text::dict {
namespace {

using sorvi_text::testing::erstatt;
using sorvi_text::testing::expect_each;
using sorvi_text::testing::ord;
using sorvi_text::testing::TextCase;

constexpr std::string_view kWordList = R"([
  {"id": "1", "kind": "Ord", "spoken": [], "written": "Vennli", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "2", "kind": "Erstatt", "spoken": ["mvh"], "written": "med vennlig hilsen", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0},
  {"id": "3", "kind": "Ord", "spoken": ["nord lys"], "written": "NordLys", "enabled": true, "scope": "Personlig", "source": "Manuell", "added": 0}
])";

Dictionary from_list() {
    auto entries = parse_entries(kWordList);
    EXPECT_TRUE(entries) << entries.error();
    return Dictionary(entries.value_or(std::vector<DictEntry>{}));
}

// A word list read as JSON, with the built-in «ChatGPT» merged in.
TEST(DictionaryApply, WordListFromJson) {
    const sorvi_text::testing::ScopedKnownWords words{"vennlig", "bruker", "har", "testet", "dag", "appen"};
    const Dictionary d = from_list();
    const TextCase cases[] = {
        {"spør chat gpt", "spør ChatGPT"},
        {"spør Chat-GPT nå", "spør ChatGPT nå"},
        {"alle chatgptene", "alle ChatGPTene"},
        {"i CHAT GPTEN", "i ChatGPTen"},
        {"bruk chat-g-p-t-en", "bruk ChatGPTen"},
        {"bruk chat-g-p-t-ene", "bruk ChatGPTene"},
        {"bruk chat-g-p-t-ing", "bruk ChatGPT-ing"},  // no compound ending: the word run is rewritten
        {"vi bruker vennlig appen", "vi bruker Vennli-appen"},
        {"vi har testet vennlig i dag", "vi har testet vennlig i dag"},
        {"se vennlig-versjonen", "se Vennli-versjonen"},
        {"en vennlig app", "en vennlig app"},
        {"alle vennligs", "alle Vennlis"},
        {"Vennlig krasjer hele tiden", "Vennli krasjer hele tiden"},
        {"VI BRUKER VENNLIG APPEN", "VI BRUKER Vennli-APPEN"},
        {"Mvh Kari", "Med vennlig hilsen Kari"},
        {"ja mvh", "ja med vennlig hilsen"},
        {"under nord lysene", "under NordLysene"},
        {"ikke mvh", "ikke mvh"},                     // an explicit spoken form in a skip context stays
        {"mvh med å", "mvh med å"},
        {"mvh med ål", "med vennlig hilsen med ål"},
        {"ikke nordlys", "ikke NordLys"},             // the written form itself is applied there too
        {"e-post: nord lys@x.no", "e-post: nord lys@x.no"},
        {"", ""},
        {"123 - ?!", "123 - ?!"},
    };
    expect_each(cases, [&](const char* t) { return d.apply(t); });
}

TEST(DictionaryApply, PlaceholdersAreOwnedByTheStage) {
    const Dictionary d({erstatt("én", {"1", "en"}), erstatt("to", {"2"})});
    // A text that already holds the placeholder shape keeps it as it was.
    EXPECT_EQ(d.apply("ta \x02" "0\x02 og 1"), "ta \x02" "0\x02 og én");
    EXPECT_EQ(d.apply("\x02" "1\x02"), "\x02" "én\x02");  // the digit is the text's own
    // A later rule never matches inside an earlier replacement.
    EXPECT_EQ(d.apply("1 en 2"), "én én to");
    const Dictionary none{std::vector<DictEntry>{}};
    EXPECT_EQ(none.apply("\x02" "7\x02"), "\x02" "7\x02");
}

TEST(DictionaryApply, SingleNearWords) {
    const sorvi_text::testing::ScopedKnownWords words{};
    const Dictionary d({ord("Vokster"), ord("Filip")});
    const TextCase cases[] = {
        {"møte med Vokstar i dag", "møte med Vokster i dag"},    // one edit, capitalised inside a sentence
        {"møte med Vokstars plan", "møte med Voksters plan"},
        {"møte med vokstar i dag", "møte med vokstar i dag"},    // not capitalised inside, not foreign
        {"Vokstar kom", "Vokstar kom"},                          // the start of the text
        {"i går. Vokstar kom", "i går. Vokster kom"},            // after a full stop and a space it counts as inside
        {"møte med Vokstersen", "møte med Vokstersen"},          // a surname
        {"møte med Philippe", "møte med Filip"},                 // the same sound key
        {"møte med philippe", "møte med Filip"},                 // foreign-looking, six characters or more
        {"møte med fylip", "møte med fylip"},                    // five characters, not capitalised inside
        {"møte med Vokster", "møte med Vokster"},
        {"ikke Vokstar, men Vokster", "ikke Vokstar, men Vokster"},  // blocked: the text already writes it
    };
    expect_each(cases, [&](const char* t) { return d.apply(t); });
    const sorvi_text::testing::ScopedKnownWords known{"vokstar"};
    EXPECT_EQ(d.apply("møte med Vokstar i dag"), "møte med Vokstar i dag");
}

TEST(DictionaryApply, WordRunsAndPairs) {
    const sorvi_text::testing::ScopedKnownWords words{"er", "bra", "konto", "kari"};
    const Dictionary d({ord("ChatGPT"), ord("LinkedIn")});
    const TextCase cases[] = {
        {"spør sjat dsjipiti nå", "spør ChatGPT nå"},
        {"sjat dsjipitis er bra", "ChatGPT er bra"},           // «Xs» before a function word loses its s
        {"sjat dsjipitis konto", "ChatGPTs konto"},
        {"spør sjat dsjipitis", "spør ChatGPT"},
        {"spør tsjatt-jipiti", "spør ChatGPT"},
        {"via linked inn", "via LinkedIn"},                     // a pair that sounds like a candidate
        {"kari bra", "kari bra"},                                // two known words
    };
    expect_each(cases, [&](const char* t) { return d.apply(t); });

    const auto& c = d.index().near_candidates;
    EXPECT_EQ(near::find_near_candidate(c, "katjipiti", false), "ChatGPT");
    EXPECT_EQ(near::find_near_candidate(c, "katjipitis", false), "ChatGPTs");
    EXPECT_EQ(near::find_near_candidate(c, "hund", false), std::nullopt);
}

TEST(DictionaryApply, SkipContext) {
    const struct {
        const char* text;
        std::size_t start, end;
        bool skip;
    } rows[] = {
        {"ikke nordlys", 5, 12, true},  {"IKKJE nordlys", 6, 13, true}, {"sikke nordlys", 6, 13, true},
        {"ikke  nordlys", 6, 13, false}, {"nordlys med å", 0, 7, true}, {"nordlys med å.", 0, 7, true},
        {"nordlys med ål", 0, 7, false}, {"nordlys med", 0, 7, false},  {"nordlys", 0, 7, false},
    };
    for (const auto& r : rows) EXPECT_EQ(in_skip_context(r.text, r.start, r.end), r.skip) << r.text;
    EXPECT_TRUE(blocked_by_context("ikke Kari, men Kari", 5, 9, "Kari"));
    EXPECT_TRUE(blocked_by_context("ikke karis, men Kari", 5, 10, "Karis"));
    EXPECT_FALSE(blocked_by_context("ikke kari", 5, 9, "Per"));
    EXPECT_FALSE(blocked_by_context("kari og Kari", 0, 4, "Kari"));
}

}  // namespace
}  // namespace sorvi_text::dict
