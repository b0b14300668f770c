#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sorvi_text/moderat.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/word_tables.h"
#include "dict_fixture.h"
#include "stage_case.h"

namespace sorvi_text::moderat {
namespace {

TEST(ModerateForms, WordsContextAndCase) {
    const sorvi_text::testing::ScopedModeratForms forms(
        "Vi\tjobba\nV\tarbeida\nVi\tsnakka\nVi\tkasta\nV\tminna\nN\ttida\nN\tjenta\nN\tboka\nn\tlisa\n");
    const sorvi_text::testing::TextCase cases[] = {
        {"vi jobba lenge", "vi jobbet lenge"},
        {"vi skal jobba", "vi skal jobbe"},
        {"vi skal ikke bare jobba", "vi skal ikke bare jobbe"},
        {"å arbeida", "å arbeida"},  // a plain "V" form has no infinitive
        {"vi arbeida", "vi arbeidet"},
        {"Tida går", "Tiden går"},
        {"TIDA", "TIDEN"},
        {"hele Tida", "hele Tida"},
        {"Hei. Tida går", "Hei. Tiden går"},
        {"lisa er fin", "lisen er fin"},  // a lower-only form: replaced only as written in lower case
        {"Lisa kommer", "Lisa kommer"},
        {"ei bok", "en bok"},
        {"ei heller", "ei heller"},
        {"ei blott", "ei blott"},
        {"vi så ei", "vi så ei"},
        {"jobba-appen jobba.no \"jobba\" «jobba» 2jobba", "jobba-appen jobba.no \"jobba\" «jobba» 2jobba"},
        {"vi jobba. Klokka er ti", "vi jobbet. Klokken er ti"},
        {"jeg veit ikke, jeg trur det", "jeg vet ikke, jeg tror det"},
        {"vi må klara det og svara", "vi må klare det og svarte"},
        {"minna og villa", "minna og villa"},
        {"sjekk src/jobba.rs nå", "sjekk src/jobba.rs nå"},
        {"", ""},
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return apply(t, {}); });
    EXPECT_EQ(apply("vi jobba i hytta", {"hytta"}), "vi jobbet i hytta");
}

// A feminine word and the words that agree with it change together, or
// neither does: the possessive after a definite noun, the adjective after
// the article.
TEST(ModerateForms, WordsThatAgreeWithAFeminineWordChangeWithIt) {
    const sorvi_text::testing::ScopedModeratForms forms("N\tboka\nN\tdattera\nN\thytta\nN\tjenta\nVi\tjobba\n");
    const sorvi_text::testing::TextCase cases[] = {
        {"jeg har lest boka mi", "jeg har lest boken min"},
        {"Dattera mi begynner på skolen", "Datteren min begynner på skolen"},
        {"vi drar til hytta si", "vi drar til hytten sin"},
        {"er hytta di ledig", "er hytten din ledig"},
        {"BOKA MI", "BOKEN MIN"},
        {"boka min", "boken min"},
        {"boka, mi venn", "boken, mi venn"},  // no possessive: a comma between
        {"kan boka si noe om det", "kan boken si noe om det"},  // "si" the verb after a modal
        {"skal jenta si ifra", "skal jenten si ifra"},
        {"boka mi-greier", "boka mi-greier"},  // the possessive glued to a word: neither changes
        {"boka «mi»", "boken «mi»"},
        {"ei lita jente", "en liten jente"},
        {"ei anna bok", "en annen bok"},
        {"EI LITA JENTE", "EN LITEN JENTE"},
        {"ei lita-bok", "ei lita-bok"},
        {"vi jobba mi", "vi jobbet mi"},  // a verb has no possessive
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return apply(t, {}); });
    // A kept possessive or adjective keeps its feminine word too.
    EXPECT_EQ(apply("jeg har lest boka mi", {"mi"}), "jeg har lest boka mi");
    EXPECT_EQ(apply("ei lita jente", {"lita"}), "ei lita jente");
    EXPECT_EQ(apply("jeg har lest boka mi", {"boka"}), "jeg har lest boka mi");
}

TEST(ModerateForms, TableRows) {
    const Map map = load_map("# comment\nVi\tkasta\r\nN\tjenta\nv\tmaja\nV\tminna\nX\tfoo\nvI\tsola\nN\tta\n\tbila\nnoTab\n",
                             "# V\tx\tx\nN\tjenta\tjenten\n-\tminna\nD\tklara\tklarte\tklare\nbad row\n"
                             "V\tpussa\tpusset\t\nNN\thytta\thytten\n  \nn\tlisa\tlisen\n");
    EXPECT_EQ(map.at("kasta"), (Entry{"kastet", "kaste", true, false}));  // a carriage return is no part of the row
    EXPECT_EQ(map.at("jenta"), (Entry{"jenten", std::nullopt, false, false}));
    EXPECT_EQ(map.at("maja"), (Entry{"majet", std::nullopt, true, true}));
    EXPECT_EQ(map.at("sola"), (Entry{"solet", "sole", true, true}));  // kinds compare upper-cased
    EXPECT_EQ(map.at("klara"), (Entry{"klarte", "klare", true, false}));
    EXPECT_EQ(map.at("pussa"), (Entry{"pusset", std::nullopt, true, false}));  // an empty infinitive field
    for (const char* gone : {"minna", "foo", "ta", "bila", "hytta", "lisa", "x"}) EXPECT_FALSE(map.contains(gone)) << gone;
    EXPECT_EQ(map.size(), 6u);
}

TEST(ModerateForms, ShippedTable) {
    const std::string_view main = tables::moderat_main();
    EXPECT_TRUE(main.starts_with("#"));
    for (const char* row : {"\nN\tabbedissa\n", "\nVi\tadla\n", "\nV\talbua\n", "\nv\taga\n", "\nn\tlisa\n",
                            "\nvi\tlea\n", "\nV\tøyna\n", "\nN\tøyringa\n"})
        EXPECT_NE(main.find(row), std::string_view::npos) << row;
    const Map& map = builtin_map();
    EXPECT_GT(map.size(), 10000u);
    EXPECT_EQ(map.at("tida"), (Entry{"tiden", std::nullopt, false, false}));
    EXPECT_EQ(map.at("jobba"), (Entry{"jobbet", "jobbe", true, false}));
    EXPECT_EQ(map.at("albua"), (Entry{"albuet", std::nullopt, true, false}));
    EXPECT_EQ(map.at("lisa"), (Entry{"lisen", std::nullopt, false, true}));
    EXPECT_EQ(map.at("klokka"), (Entry{"klokken", std::nullopt, false, false}));
    EXPECT_EQ(map.at("huska"), (Entry{"husket", "huske", true, false}));
    EXPECT_EQ(map.at("veit"), (Entry{"vet", std::nullopt, false, false}));
    EXPECT_EQ(map.at("klara"), (Entry{"klarte", "klare", true, false}));
    EXPECT_FALSE(map.contains("aga"));
    EXPECT_FALSE(map.contains("lea"));
    EXPECT_FALSE(map.contains("minna"));
}

// The entries read from the tables in place are the built map's, for every
// form of the shipped tables and for forms a letter longer or shorter.
TEST(ModerateForms, EntriesReadInPlaceAreTheMapsEntries) {
    const Map& map = builtin_map();
    std::vector<std::string> forms = {"", "a", "ei", "tidaa"};
    for (const std::string_view table : {tables::moderat_main(), curated_table()}) {
        for (std::size_t start = 0; start < table.size();) {
            std::size_t end = table.find('\n', start);
            if (end == std::string_view::npos) end = table.size();
            const std::string_view line = table.substr(start, end - start);
            start = end + 1;
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            std::string form(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
            if (form.ends_with('\r')) form.pop_back();
            forms.push_back(form + "e");
            if (!form.empty()) forms.push_back(form.substr(0, form.size() - 1));
            forms.push_back(std::move(form));
        }
    }
    std::size_t found = 0;
    for (const auto& form : forms) {
        const auto it = map.find(form);
        const std::optional<Entry> want = it == map.end() ? std::nullopt : std::optional<Entry>(it->second);
        ASSERT_EQ(builtin_entry(form), want) << form;
        found += want.has_value();
    }
    EXPECT_GE(found, map.size());
}

// The shipped table on whole dictations through the engine's entry, with the
// default text settings (the moderate forms on): a form the word data also
// knows as a word of another kind stands (an adjective in -a of its own, the
// plural "beina"); the radical forms still change, also those the word data
// reads as a neuter definite plural as well (itself a radical form: "arbeida"
// of "arbeid", "tanta" of "tant") and the verbs it numbers ("regne¹").
TEST(ModerateForms, WordsOfAnotherKindStandThroughTheEngine) {
    const sorvi_text::testing::TextCase cases[] = {
        {"pappa kommer i morgen", "Pappa kommer i morgen."},
        {"vi sendte data via e-post", "Vi sendte data via e-post."},
        {"det er fakta at jakken er rosa", "Det er fakta at jakken er rosa."},
        {"jakken er av ekta skinn", "Jakken er av ekta skinn."},
        {"vi tegna og bada", "Vi tegnet og badet."},
        {"vi arbeida", "Vi arbeidet."},
        {"vi snakka lenge om saken", "Vi snakket lenge om saken."},
        {"du må snakka med henne", "Du må snakke med henne."},
        {"tanta kommer på besøk", "Tanten kommer på besøk."},
        {"vi jobba og snakka hele tida", "Vi jobbet og snakket hele tiden."},
        {"vi jobba hele tida", "Vi jobbet hele tiden."},
        {"boka ligger på hytta", "Boken ligger på hytten."},
        {"hun ble bekymra", "Hun ble bekymret."},
        // The verbs the analyser numbers (regne¹) are verbs.
        {"det regna hele natta", "Det regnet hele natten."},
        {"vannet skvetta på meg", "Vannet skvettet på meg."},
        // Adjectives in -a of their own, not participles.
        {"maten var prima", "Maten var prima."},
        {"han er så korka", "Han er så korka."},
        {"jeg er huga på å bli med", "Jeg er huga på å bli med."},
        {"vi tok den raka veien hjem", "Vi tok den raka veien hjem."},
        // A participle whose -et form the analyser knows only as the verb's.
        {"vi pussa båten", "Vi pusset båten."},
        // The plural of bein and ben.
        {"beina mine er slitne", "Beina mine er slitne."},
        {"hun brakk begge bena", "Hun brakk begge bena."},
    };
    const pipeline::Pipeline state;
    sorvi_text::testing::expect_each(cases, [&](const char* t) { return state.process(t, {}, {}).text; });
    const Map& map = builtin_map();
    for (const char* other : {"pappa", "data", "via", "fakta", "rosa", "ekta", "prima", "korka", "huga", "raka", "beina",
                              "bena"})
        EXPECT_FALSE(map.contains(other)) << other;
    for (const char* radical : {"tegna", "bada", "arbeida", "snakka", "tanta", "regna", "skvetta", "bekymra", "pussa"})
        EXPECT_TRUE(map.contains(radical)) << radical;
}

TEST(ModerateForms, FixtureTable) {
    const sorvi_text::testing::ScopedModeratForms forms("V\tsnurra\nN\tminna\n");
    EXPECT_EQ(apply("vi snurra og jobba", {}), "vi snurret og jobba");
    EXPECT_EQ(apply("å snurra", {}), "å snurra");
    EXPECT_EQ(apply("minna", {}), "minna");  // a curated "-" row wins over the derived table
}

TEST(ModerateForms, ProtectedWords) {
    // The letter runs of enabled word entries are kept; a disabled entry's
    // words are user words but no longer protected.
    pipeline::Pipeline state =
        sorvi_text::testing::state_of({sorvi_text::testing::ord("Jobba-Appen"), sorvi_text::testing::ord("Tida", {}, false)});
    ASSERT_TRUE(state.user_words.contains("tida"));
    const auto kept = protected_words(state, "Vi bruker Teams");
    EXPECT_TRUE(kept.contains("jobba") && kept.contains("appen"));
    EXPECT_FALSE(kept.contains("tida"));
    EXPECT_EQ(moderat::apply("vi jobba med tida", protected_words(state, "vi jobba med tida")), "vi jobba med tiden");
    state.use_vocabulary = true;
    EXPECT_TRUE(protected_words(state, "Vi bruker Teams").contains("teams"));
    EXPECT_FALSE(protected_words(state, "Vi bruker Teams").contains("bruker"));
    // The spoken-symbol pass: the text's known words, or the built-in names.
    EXPECT_EQ(words_to_keep(state, "Vi bruker Teams"), (std::unordered_set<std::string>{"teams"}));
    state.use_vocabulary = false;
    EXPECT_TRUE(words_to_keep(state, "Vi bruker Teams").contains("oslo"));
    EXPECT_FALSE(words_to_keep(state, "Vi bruker Teams").contains("jobba"));
}

}  // namespace
}  // namespace sorvi_text::moderat
