/*
 * Checks the cleaning of dictated Norwegian text at two depths. The CleanPass tests go through
 * run_clean, which makes one call to clean with a chosen mode and hands back text, signals and
 * counters together. The Runner tests call run and Pipeline::process, which take a level in the
 * options and also settle what one pass leaves open, such as taking the fallback text or putting
 * back a trailing line feed. Most checks compare whole output strings byte for byte, so a change
 * to one stage can show up in tests that are about another. State is built anew inside each test,
 * so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include "dict_fixture.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text::pipeline {
namespace {

// Joins the return value of clean with the two objects it fills through reference arguments, so
// that a test can check all three from one call.
struct Outcome {
    CleanResult result;
    CleanSignal signals;
    CleanCounters counters;
};

// The defaults are mode 2, no meeting, no pauses and a bare Pipeline, without dictionary entries,
// final rules or the built-in names. A test that needs one of these passes it in. Each call starts
// from a new Outcome, so counts from one text never add to the next.
Outcome run_clean(std::string_view text, CleanOptions o = {}, int mode = 2, bool meeting = false,
                  std::vector<PauseMark> pauses = {}, const Pipeline& state = Pipeline{}) {
    Outcome out;
    out.result = clean(state, text, pauses, o, mode, out.signals, out.counters, meeting);
    return out;
}

// Sets the layout kind alone; the other options keep their defaults, which many expected texts
// here rest on.
CleanOptions kind(std::uint8_t layout_kind) {
    CleanOptions o;
    o.layout_kind = layout_kind;
    return o;
}

// Rows that share an input show what the other two columns decide. "og huske" becomes "å huske" in
// mode 2 but stays in mode 1, and 12000 is grouped with a plain space for layout kind 0 but with a
// no-break space for kind 2. The restart rows lose the text before the command too: "Hei. Slett
// det. Ha det." leaves "Ha det.", while "Glem det." stays as text under the default options.
TEST(CleanPass, DictatedTextBecomesWrittenText) {
    const struct {
        const char* in;
        std::uint8_t layout_kind;
        int mode;
        const char* out;
    } cases[] = {
        {"start på nytt.", 2, 2, ""},
        {"Hei. Slett det. Ha det.", 2, 2, "Ha det."},
        {"Hei. Start på nytt. Ha det.", 2, 2, "Ha det."},
        {"Glem det. Ha det.", 2, 2, "Glem det. Ha det."},
        {"skriv det mer formelt", 2, 2, ""},
        {"jeg tror det blir fint", 2, 2, "Jeg tror det blir fint."},
        {"hei komma hvordan går det spørsmålstegn", 2, 2, "Hei, hvordan går det?"},
        {"møte på Mandag 3.5 i Oslo", 2, 2, "Møte på mandag 3. mai i Oslo."},
        {"vi sees bl a på åttitallet", 2, 1, "Vi sees bl.a. på 80-tallet."},
        {"æ trur det e fint", 2, 1, "Jeg tror det er fint."},
        {"han sa \"ja\" til - alt", 1, 2, "Han sa «ja» til – alt."},
        {"han sa «ja» … nei", 0, 2, "Han sa \"ja\" nei."},
        {"jeg eh tror det", 2, 1, "Jeg tror det."},
        {"jeg tenker ehm du kan", 2, 1, "Jeg tenker, du kan."},
        {"Takk for sist med vennlig hilsen ny linje Team Nord", 1, 2, "Takk for sist.\n\nMed vennlig hilsen\nTeam Nord"},
        {"   ", 2, 2, ""},
        {"eh.", 2, 2, ""},
        {"vi møtes klokka 8 i bergen", 2, 2, "Vi møtes kl. 8 i Bergen."},
        {"det koster 12000 kroner", 0, 2, "Det koster 12 000 kroner."},
        {"det koster 12000 kroner", 2, 2, "Det koster 12\u00A0000 kroner."},
        {"det er viktig og huske det", 2, 2, "Det er viktig å huske det."},
        {"det er viktig og huske det", 2, 1, "Det er viktig og huske det."},
        {"jeg jeg tror at vi vi kan", 2, 2, "Jeg tror at vi kan."},
        {"-v er et flagg", 0, 2, "-v er et flagg"},
        {"src/main.rs er filen.", 0, 2, "src/main.rs er filen."},
        // A sound word after a number is its unit.
        {"platen er 2 mm tykk", 2, 1, "Platen er 2 mm tykk."},
        {"platen er 2 mm tykk", 2, 2, "Platen er 2 mm tykk."},
        {"styret satte punktum for saken i går", 2, 2, "Styret satte punktum for saken i går."},
    };
    for (const auto& c : cases) EXPECT_EQ(run_clean(c.in, kind(c.layout_kind), c.mode).result.text, c.out) << c.in;
}

// A number comes out the same whether the sentence's full stop is already
// there (the punctuation partner's) or is added by the pass itself.
TEST(CleanPass, ANumberBeforeTheClosingStopIsWrittenAsElsewhere) {
    const struct {
        const char* spoken;
        const char* out;
    } cases[] = {
        {"ring meg på nummer fire sju tre null to fem seks åtte", "Ring meg på nummer 47 30 25 68."},
        {"ring meg på åtte en fem fire ni tre null null", "Ring meg på 815 49 300."},
        {"organisasjonsnummeret er ni åtte sju seks fem fire tre to en", "Organisasjonsnummeret er 987 654 321."},
        {"det kostet hundre og tjuefem tusen", "Det kostet 125 000."},
    };
    // Each number is tried with no ending, with a full stop and with an exclamation mark. The
    // first two must give the same text, since the pass adds the missing stop.
    for (const auto& c : cases)
        for (const std::string ending : {"", ".", "!"}) {
            std::string want = c.out;
            // Swaps the last byte, so every expected text in the table must end in a one-byte full
            // stop.
            if (ending == "!") want.back() = '!';
            EXPECT_EQ(run_clean(std::string(c.spoken) + ending, kind(0)).result.text, want) << c.spoken << ending;
        }
}

// The built-in names on, as the program cleans its dictations (into other
// applications than a terminal, where brands in lower case are left): the
// names a recogniser writes in pieces or in lower case come out as spelled,
// and ordinary words stay words, also after "i" and "på" and where they
// end in "s" after a name (jean, madras).
TEST(CleanPass, BuiltInNamesAndOrdinaryWords) {
    Pipeline names;
    names.use_vocabulary = true;
    const struct {
        const char* in;
        const char* out;
    } written[] = {
        {"vi la inn tallene i super office og hub spot", "Vi la inn tallene i SuperOffice og HubSpot."},
        {"jeg spurte chat gpt om det", "Jeg spurte ChatGPT om det."},
        {"møtet er i bergen med kari fra github", "Møtet er i Bergen med Kari fra GitHub."},
    };
    for (const auto& c : written) EXPECT_EQ(run_clean(c.in, kind(2), 2, false, {}, names).result.text, c.out) << c.in;
    // These have no expected text of their own. Each is cleaned with and without the names and the
    // two results must match, so capitals and full stops added by other stages cancel out and only
    // a change made by the names can fail.
    const char* ordinary[] = {
        "vi satt i hagen og i sola hele dagen",
        "vi lå på stranda til sola gikk ned",
        "vi gikk på ski i to timer",
        "de gikk i land og betalte per time",
        "jeg kjøpte nye jeans og en madrass",
        "han fikk en god start på dagen",
        "vi har fjell og strand rett ved huset",
    };
    for (const char* in : ordinary)
        EXPECT_EQ(run_clean(in, kind(2), 2, false, {}, names).result.text, run_clean(in, kind(2)).result.text) << in;
}

TEST(CleanPass, TypographyGreetingAndParagraphStages) {
    // The same greeting text is run with and without message_layout. With it, greeting, body and
    // sign-off become separate paragraphs and "Mvh." gets its own line; without it, the text stays
    // on one line, though "ola" is still capitalised.
    CleanOptions letter = kind(3);
    letter.message_layout = 1;
    const struct {
        const char* in;
        CleanOptions options;
        const char* out;
    } cases[] = {
        {"Hei , kom hit !", kind(2), "Hei, kom hit!"},
        {"Møtet er 17. mai. det går bra", kind(2), "Møtet er 17. mai. Det går bra."},
        {"ferdig,.", kind(2), "Ferdig."},
        {"Hei Kari, takk for møtet i går. Jeg sender referatet i morgen. Mvh ola", letter,
         "Hei, Kari\n\nTakk for møtet i går. Jeg sender referatet i morgen.\n\nMvh.\nOla"},
        {"Takk for i dag. Ha en fin helg! Mvh Kari", letter, "Takk for i dag.\n\nHa en fin helg!\n\nMvh.\nKari"},
        {"Hei Kari, takk for møtet i går. Jeg sender referatet i morgen. Mvh ola", kind(3),
         "Hei, Kari, takk for møtet i går. Jeg sender referatet i morgen. Mvh Ola."},
    };
    for (const auto& c : cases) EXPECT_EQ(run_clean(c.in, c.options, 2).result.text, c.out) << c.in;
}

TEST(CleanPass, LongPausesInALongDictationStartParagraphs) {
    std::string first, second;
    // Six sentences of eight words and then two more give 64 words. The length matters: a pause of
    // 1200 in the four-word text of PauseMarkersNeverSurvive starts no paragraph.
    for (int i = 0; i < 6; ++i) first += "Vi har jobbet godt med prosjektet denne uken. ";
    for (int i = 0; i < 2; ++i) second += "Neste uke skal vi teste alt sammen grundig. ";
    const std::string text = first + second;
    // The first part ends in a space, so this offset points at the "N" of the first "Neste". A
    // letter such as "å" in the first part would make the byte count larger than the character
    // count and move the pause.
    const std::uint64_t seam = first.size();  // ASCII: bytes are characters
    const auto out = run_clean(text, kind(2), 2, false, {{seam, 1500}}).result.text;
    EXPECT_EQ(out, std::string(trim(first)) + "\n\n" + std::string(trim(second)));
    // The same pause at 900 is too short to split the text, so it comes out unchanged apart from
    // the trimmed end.
    EXPECT_EQ(run_clean(text, kind(2), 2, false, {{seam, 900}}).result.text, std::string(trim(text)));
}

// White space alone must not gain a full stop, a signal or a fallback. An unset fallback differs
// from an empty one: unset means that the result stands.
TEST(CleanPass, EmptyInputTouchesNothing) {
    const auto out = run_clean("  \t ");
    EXPECT_EQ(out.result.text, "");
    EXPECT_FALSE(out.result.fallback);
    EXPECT_TRUE(out.signals.empty());
    EXPECT_EQ(out.counters.line_breaks, 0u);
}

// Every kind of white space between words, alone or in runs, is one space
// in the written text (a text of lone spaces is left as it stands).
TEST(CleanPass, WhiteSpaceOfEveryKindBecomesOneSpace) {
    // Mode 0 still gives the capital letter and the closing full stop, which is why the expected
    // text has both.
    for (const char* space : {" ", "  ", "\t", "\n", "\r\n", "\v", "\f", "\xC2\xA0", "\xC2\x85", "\xE1\x9A\x80",
                              "\xE2\x80\x83", "\xE2\x80\xAF", "\xE2\x80\xA8", "\xE2\x81\x9F", "\xE3\x80\x80",
                              " \t \xC2\xA0 "}) {
        // The first piece has to be a std::string, as two character pointers can't be joined with
        // a plus sign.
        const std::string text = std::string("vi sees") + space + "i morgen";
        EXPECT_EQ(run_clean(text, kind(2), 0).result.text, "Vi sees i morgen.") << text;
    }
}

TEST(CleanPass, Signals) {
    using V = CleanSignal;
    // This input and the next differ only in the first letter, so signal 6 comes from the
    // lower-case start and not from anything else the pass does to the sentence.
    EXPECT_EQ(run_clean("jeg tror det").signals, V{6});
    EXPECT_EQ(run_clean("Jeg tror det").signals, V{});
    EXPECT_EQ(run_clean("Skriv det mer formelt.").signals, V{0});
    EXPECT_EQ(run_clean("Hei. Kan du lag teksten uformell").signals, V{2});
    EXPECT_EQ(run_clean("Hei. Skriv det kortere.").signals, V{1});
    // The infinitive "skrive" gives no signal, whereas the imperative "lag" above does, even with
    // "Kan du" in front of it.
    EXPECT_EQ(run_clean("Hei. Kan du skrive det mer formelt.").signals, V{});
    // In meeting mode the command stays as text.
    const auto meeting = run_clean("Skriv det mer formelt.", kind(4), 1, true);
    EXPECT_EQ(meeting.signals, V{});
    EXPECT_EQ(meeting.result.text, "Skriv det mer formelt.");
}

TEST(CleanPass, SpokenCorrectionsAreCountedAndSignalled) {
    // "tirsdag" replaces "mandag", and the words of the correction go with it. The sentence is
    // rebuilt around the new value, which counts as one restart.
    const auto out = run_clean("Møtet er på mandag, nei vent, tirsdag.", kind(2), 2);
    EXPECT_EQ(out.result.text, "Møtet er på tirsdag.");
    EXPECT_EQ(out.counters.restarts_fixed, 1u);
    EXPECT_EQ(out.signals, CleanSignal{3});
    EXPECT_FALSE(out.result.fallback);  // a resolved correction may drop words
    // Here the instruction is a sentence of its own and reaches back into the one before: "Oslo"
    // is swapped for "Bergen", then the whole instruction is removed.
    const auto instead = run_clean("Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Oslo.", kind(2), 2);
    EXPECT_EQ(instead.result.text, "Møtet er i Bergen.");
    EXPECT_EQ(instead.counters.restarts_fixed, 1u);
    // An instruction whose old value is not in the sentence before stays as
    // spoken: nothing changed, so nothing is counted or signalled.
    const auto idle = run_clean("Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Trondheim.", kind(2), 2);
    EXPECT_EQ(idle.result.text, "Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Trondheim.");
    EXPECT_EQ(idle.counters.restarts_fixed, 0u);
    EXPECT_EQ(idle.signals, CleanSignal{});
    // Mode 1 leaves the correction as said.
    EXPECT_EQ(run_clean("Møtet er på mandag, nei vent, tirsdag.", kind(2), 1).result.text,
              "Møtet er på mandag, nei vent, tirsdag.");
}

TEST(CleanPass, ForgetCommandNeedsItsOption) {
    CleanOptions o = kind(2);
    // With the option on, "Glem det." acts like "Slett det." and takes the "Hei." before it along.
    o.forget_command = 1;
    EXPECT_EQ(run_clean("Hei. Glem det. Ha det.", o).result.text, "Ha det.");
}

TEST(CleanPass, PauseMarkersNeverSurvive) {
    const auto short_pause = run_clean("Ja det er bra", kind(2), 2, false, {{3, 1199}});
    // The second mark lies at 100, far beyond the 13 characters of the text, and must be passed
    // over without changing the result.
    const auto long_pause = run_clean("Ja det er bra", kind(2), 2, false, {{3, 1200}, {100, 5000}});
    EXPECT_EQ(short_pause.result.text, "Ja det er bra");
    EXPECT_EQ(long_pause.result.text, "Ja det er bra");
    EXPECT_EQ(long_pause.result.text.find("\xEE\x80\x80"), std::string::npos);
}

TEST(CleanPass, PlainTextHoldsNoTypographicCharacters) {
    const auto out = run_clean("«sitat» og ‘x’ med\u00A0mellomrom … og vent", kind(0), 2).result.text;
    // Searches for the characters instead of comparing the whole text, so the test doesn't fix
    // which plain replacement each one gets.
    for (const char* bad : {"«", "»", "‘", "’", "\u00A0", "\u202F", "…"})
        EXPECT_EQ(out.find(bad), std::string::npos) << bad << " in " << out;
}

TEST(CleanPass, Counters) {
    // The entry is written "VokRix" and spoken "vokrix". Both places in the text count as hits,
    // while the spoken "ny linje" counts as one line break.
    Pipeline state = sorvi_text::testing::state_of({sorvi_text::testing::tekstbit("VokRix", {"vokrix"})});
    const auto out = run_clean("Hei vokrix ny linje ha det vokrix", kind(2), 2, false, {}, state);
    EXPECT_EQ(out.result.text, "Hei, VokRix\nHa det VokRix.");
    EXPECT_EQ(out.counters.dictionary_hits, 2u);
    EXPECT_EQ(out.counters.line_breaks, 1u);
    const auto fillers = run_clean("Jeg eh tror ehm det.", kind(2), 1);
    EXPECT_EQ(fillers.counters.fillers_removed, 2u);
}

TEST(CleanPass, FinalRulesKeepTheSuffix) {
    Pipeline state;
    // The group catches up to four lower-case letters after the stem. For "vokraen" it holds "en",
    // and the result is "Vokraen" although the replacement text is just "Vokra", so the caught
    // ending is put back after it. The closing word boundary keeps longer words out.
    state.final_rules.push_back(
        {std::make_shared<const Pattern>(Pattern::compile_or_die(R"(\bvokra(\p{Ll}{0,4})\b)")), "Vokra"});
    EXPECT_EQ(run_clean("Jeg bruker vokraen.", kind(2), 2, false, {}, state).result.text, "Jeg bruker Vokraen.");
}

TEST(CleanPass, ModeTwoFallsBackWhenAProtectedWordIsLost) {
    // "ikke" occurs twice in the sentence, yet slots 12 and 17 hold 1 each, so the two are split
    // between slots and not both counted in slot 12.
    EXPECT_EQ(protected_counts("Det er ikke sant at jeg ikke kan")[12], 1u);
    EXPECT_EQ(protected_counts("Det er ikke sant at jeg ikke kan")[17], 1u);
    EXPECT_EQ(protected_counts("IKKE ikkje ikke-røyker")[12], 2u);
    // The final rule drops "kanskje": a protected word lost after the filler stage.
    Pipeline state;
    // The pattern takes the space after the word as well, so removing it doesn't leave two spaces
    // behind.
    state.final_rules.push_back({std::make_shared<const Pattern>(Pattern::compile_or_die(R"(kanskje )")), ""});
    const auto lost = run_clean("Vi kommer kanskje i morgen.", kind(2), 2, false, {}, state);
    // Must be an ASSERT, as the next line dereferences the optional and the test has to stop if it
    // is empty.
    ASSERT_TRUE(lost.result.fallback);
    EXPECT_EQ(*lost.result.fallback, "Vi kommer i morgen.");
    // The same sentence without the rule keeps "kanskje" and sets no fallback, which ties the
    // fallback to the lost word.
    EXPECT_FALSE(run_clean("Vi kommer kanskje i morgen.", kind(2), 2).result.fallback);
}

TEST(Runner, FallbackConnectivesAndEdgeCommands) {
    Pipeline state;
    state.final_rules.push_back({std::make_shared<const Pattern>(Pattern::compile_or_die(R"(kanskje )")), ""});
    // One options object is reused and altered through the rest of the test, so each check depends
    // on the latest level and layout_kind set above it.
    CleanOptions o = kind(2);
    o.level = 3;
    const auto redone = run(state, "Vi kommer kanskje i morgen.", {}, o);
    EXPECT_EQ(redone.signals, CleanSignal{5});
    EXPECT_EQ(redone.text, "Vi kommer i morgen.");  // the mode-1 text

    // At level 3 a text made up only of connectives is emptied; level 1 below keeps it as a
    // sentence.
    EXPECT_EQ(run(Pipeline{}, "og så", {}, o).text, "");
    o.level = 1;
    EXPECT_EQ(run(Pipeline{}, "og så", {}, o).text, "Og så.");
    // The pass trims a trailing line feed; the edge command puts it back.
    EXPECT_EQ(run(Pipeline{}, "Hei alle, ny linje", {}, o).text, "Hei alle.\n");
    EXPECT_EQ(run(Pipeline{}, "Vi ses, ny linje", {}, o).text, "Vi ses.\n");
    EXPECT_EQ(run(Pipeline{}, "nytt avsnitt", {}, o).text, "\n\n");
    o.layout_kind = 0;
    // Plain text has no edge command.
    EXPECT_EQ(run(Pipeline{}, "Hei alle. Ny linje", {}, o).text, "Hei alle.");
    // A line command in the middle of plain text still breaks the line; it is at the end of the
    // text that kind 0 drops it without a line feed.
    EXPECT_EQ(run(Pipeline{}, "Hei alle. Ny linje vi ses", {}, o).text, "Hei alle.\nVi ses.");
}

TEST(Runner, RestartCommandEmptiesTheStrongLevel) {
    CleanOptions o = kind(2);
    // The filler sound in front must not hide the command, with or without a comma after it.
    for (std::uint8_t level : {2, 3}) {
        o.level = level;
        // The cast makes a failure print a number, since a std::uint8_t is streamed as a
        // character.
        EXPECT_EQ(run(Pipeline{}, "ehm stryk alt.", {}, o).text, "") << int(level);
        EXPECT_EQ(run(Pipeline{}, "eh, slett alt", {}, o).text, "") << int(level);
    }
    o.level = 1;
    // Level 1 removes the filler but treats the command as ordinary words.
    EXPECT_EQ(run(Pipeline{}, "ehm stryk alt.", {}, o).text, "Stryk alt.");
    o.level = 2;
    // The command has to be the whole sentence. With "i morgen" after it, the words are kept even
    // at level 2.
    EXPECT_EQ(run(Pipeline{}, "ehm stryk alt i morgen.", {}, o).text, "Stryk alt i morgen.");
    EXPECT_EQ(run(Pipeline{}, "", {}, o).text, "");
}

TEST(Runner, DictionaryThroughProcess) {
    // The two raw strings join into one JSON text. The entry has no spoken forms, so a match has
    // to come from its written form "Vennli".
    const auto entries = dict::parse_entries(
        R"([{"id": "v", "kind": "Ord", "spoken": [], "written": "Vennli", "enabled": true, "scope": "Personlig",)"
        R"( "source": "Manuell", "added": 1760000000}])");
    // Stops here if parsing failed, because the entries are dereferenced on the next line.
    ASSERT_TRUE(entries) << entries.error();
    const Pipeline state = Pipeline::from_dictionary(dict::Dictionary(*entries));
    const auto out = state.process("jeg spurte chat gpt om vi bruker vennlig appen", {}, kind(2));
    // "ChatGPT" isn't among the entries, so a pipeline made by from_dictionary applies the
    // built-in names as well.
    EXPECT_NE(out.text.find("ChatGPT"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("Vennli-appen"), std::string::npos) << out.text;
    EXPECT_GE(out.counters.dictionary_hits, 2u);
    // "vennlig" is also an ordinary word. Before "appen" it becomes the name, joined with a
    // hyphen, but here nothing marks it as a name and it must stay.
    EXPECT_EQ(state.process("vi har testet vennlig i dag", {}, kind(2)).text, "Vi har testet vennlig i dag.");
}

TEST(Runner, ProcessClearsSmallNumbersForPlainText) {
    CleanOptions o = kind(0);
    o.small_numbers_as_words = 1;
    const auto r = Pipeline{}.process("Hei på deg.", {}, o);
    EXPECT_EQ(r.text, "Hei på deg.");
}

}  // namespace
}  // namespace sorvi_text::pipeline
