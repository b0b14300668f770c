/*
 * These tests feed fixed texts to the spoken-command functions and compare the exact result: dots
 * are tidied, commands that delete earlier sentences are carried out, line breaks are set at the
 * edges of a dictation, and spoken signs, addresses and lists are written out. Each function is
 * called on its own, so a row pins one step and says nothing of steps chained together. The loops
 * over rows use EXPECT, which prints the offending input and goes on, so one run shows every row
 * that broke.
 */
#include <gtest/gtest.h>

#include "sorvi_text/commands.h"

namespace sorvi_text::commands {
namespace {

// Row type for tables where the text alone varies. Tables that also vary a switch declare their
// own struct inside the test.
struct Case {
    std::string in;
    std::string out;
};

// What follows the dots decides the result. Before a lower-case word or a comma they vanish;
// before a capital, a dash or the end of the text one full stop is left, and a space in front of
// it goes too, so "nå .... - ok" gives "nå. - ok". The last row shows that outer spaces are
// trimmed even when there are no dots.
TEST(VoiceCommands, Ellipses) {
    const Case cases[] = {
        {"jeg … tror", "jeg tror"}, {"slutt... Neste", "slutt. Neste"}, {"vent...", "vent."},
        {"ja..., nei", "ja, nei"},  {"nå .... - ok", "nå. - ok"},      {"ingen prikker", "ingen prikker"},
        {"  trim meg  ", "trim meg"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_ellipses(c.in), c.out) << c.in;
}

// A delete command is a sentence of its own and takes the retained sentence before it along: "En.
// To. Stryk det siste! Tre." loses "To." and the command and leaves "En. Tre.". A sentence that
// merely begins like a command, as the one ending in "ordet", must come back unchanged.
TEST(VoiceCommands, SentenceEdits) {
    const struct {
        std::string in;
        // Decides whether "Glem det" is a command. The same input is listed with both values:
        // false keeps it as ordinary text, true deletes it and the sentence before.
        bool forget;
        std::string out;
    } cases[] = {
        {"Hei. Slett det. Ha det.", false, "Ha det."},
        {"Start på nytt.", false, ""},
        {"start på nytt.", false, ""},
        {"Hei. Start på nytt. Ha det.", false, "Ha det."},
        {"Stryk det. Hei.", false, "Hei."},  // nothing retained to drop
        {"En. To. Stryk det siste! Tre.", false, "En. Tre."},
        {"Hei. Glem det. Ha det.", false, "Hei. Glem det. Ha det."},
        {"Hei. Glem det. Ha det.", true, "Ha det."},
        {"Slett det siste ordet.", false, "Slett det siste ordet."},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_sentence_edits(c.in, c.forget), c.out) << c.in;
}

// The accepted texts hold two or three connectives, with case, commas and a full stop ignored. A
// question mark, a single word, a word of another kind, five words or an empty text is refused.
// Four words are not tested.
TEST(VoiceCommands, ConnectivesOnly) {
    for (const char* t : {"og så", "men altså fordi", "Og, så."}) EXPECT_TRUE(is_only_connectives(t)) << t;
    for (const char* t : {"og så?", "og", "og så videre", "og og og og og", ""})
        EXPECT_FALSE(is_only_connectives(t)) << t;
}

// The command is searched for in `raw`, but the break is put on `cleaned`, where the command words
// may already be gone. Only the two ends of `raw` count. A comma left at the end of `cleaned`
// becomes a full stop before the break, so "Hei alle," gives "Hei alle." and a newline. Two
// commands in a row do not add up: a line and a paragraph together give two newlines, not three.
TEST(VoiceCommands, EdgeLineBreaks) {
    const struct {
        std::string cleaned;
        std::string raw;
        // When false, `cleaned` is returned as it is, even if `raw` ends in a command.
        bool enabled;
        std::string out;
    } cases[] = {
        {"Hei alle,", "Hei alle, ny linje", true, "Hei alle.\n"},
        {"", "nytt avsnitt", true, "\n\n"},
        {"", "ny linje nytt avsnitt", true, "\n\n"},
        {"Skriv en ny linje til.", "skriv en ny linje til", true, "Skriv en ny linje til."},
        {"Hei alle.", "Hei alle ny linje", false, "Hei alle."},
        {"Hei.", "Ny linje. hei", true, "\nHei."},
        {"Hei.", "nytt avsnitt hei ny linje", true, "\n\nHei.\n"},
        {"Hei.", "hei", true, "Hei."},
        // Signs and spaces after the closing command, in any case.
        {"Med,", "Med, nytt avsnitt, ", true, "Med.\n\n"},
        {"Hei.", "Hei. NY LINJE!  ", true, "Hei.\n"},
        {"Hei.", "hei Nytt Avsnitt\xC2\xA0.", true, "Hei.\n\n"},
        {"Hei.", "hei ny linje?", true, "Hei."},
        {"Hei.", "hei ny linjer.", true, "Hei."},
        // A protected phrase at either end holds the words that would be a command.
        {"Hei en ny linje.", "hei en ny linje", true, "Hei en ny linje."},
        {"En ny linje hei.", "En ny linje hei", true, "En ny linje hei."},
        {"Linje hei.", "ordet ny linje hei", true, "Linje hei."},
        {"Hei linje.", "hei ordet ny linje", true, "Hei linje."},
        {"Hei.", "nytt avsnitt hei en ny linje", true, "\n\nHei."},
        {"Hei.", "hei i parentes bemerket ny linje", true, "Hei.\n"},
        {"Hei ny linje hallo.", "hei ny linje hallo", true, "Hei ny linje hallo."},
        // A long run of signs and spaces before the opening command.
        {"Hei.", ". , . , . , . , . , . , . , . , . , . , . , . , . , . ny linje hei", true, "\nHei."},
        {"Hei.", "\xC2\xA0\xE2\x80\x83\xC2\xA0\xE2\x80\x83\xC2\xA0\xE2\x80\x83\xC2\xA0\xE2\x80\x83\xC2\xA0\xE2\x80\x83\xC2\xA0.NYTT AVSNITT\xE2\x80\x83hei", true,
         "\n\nHei."},
    };
    // The failure message shows `raw`, because "Hei." is the cleaned text of many rows and would
    // not tell them apart.
    for (const auto& c : cases) EXPECT_EQ(apply_voice_commands(c.cleaned, c.raw, c.enabled), c.out) << c.raw;
    // A long text opening or ending with a command, or holding one only inside.
    std::string words;
    // Seven characters a hundred times gives 700, so the command sits far from one end of the
    // text, or from both.
    for (int i = 0; i < 100; ++i) words += "hei og ";
    EXPECT_EQ(apply_voice_commands("Hei.", "ny linje " + words, true), "\nHei.");
    EXPECT_EQ(apply_voice_commands("Hei.", words + "nytt avsnitt", true), "Hei.\n\n");
    // With 700 characters on either side the command is at neither edge, and no break is added.
    EXPECT_EQ(apply_voice_commands("Hei.", words + "ny linje " + words, true), "Hei.");
    // The "en" right before the phrase makes it ordinary speech, also at the very end of a long
    // text.
    EXPECT_EQ(apply_voice_commands("Hei.", words + "en ny linje", true), "Hei.");
}

TEST(StructureWords, PartExamples) {
    const Case cases[] = {
        {"Krøllalfa.", "@"},
        {"alfakrøll", "@"},
        {"skriv til ola krøll alfa firma punktum no", "skriv til ola@firma.no"},
        {"skriv til OLA krøllalfa Firma Prikk NO", "skriv til ola@firma.no"},
        {"si alfa krøll til meg", "si alfa krøll til meg"},
        {"hilsen krøllalfa kari", "hilsen @Kari"},
        {"krøllalfa ola", "@Ola"},
        {"hei komma du", "hei, du"},
        {"send rapport punktum PDF", "send rapport.pdf"},
        {"rapport punktum neste", "rapport. neste"},
        {"vent prikk prikk prikk", "vent…"},
        {"vi må sette punktum for dette punktum", "vi må sette punktum for dette."},
        {"ordet komma", "ordet komma"},
        {"mange spørsmålstegn", "mange spørsmålstegn"},
        {"han sa sitat kom hit slutt sitat", "han sa «kom hit»"},
        {"start parentes kanskje slutt parentes", " (kanskje)"},
        {"Handleliste nummerert liste melk, neste punkt brød.", "Handleliste\n1. Melk\n2. Brød"},
        {"nummerert liste", "nummerert liste"},
        {"kulepunkt melk kulepunkt brød", "- melk\n- brød"},
        {"hei komma hvordan går det spørsmålstegn", "hei, hvordan går det?"},
        {"Slutt. Nytt avsnitt. Neste", "Slutt.\n\nNeste"},
        {"bra smilefjes, ja", "bra ja"},
        {"Ingen ord her.", "Ingen ord her."},
        {"a semikolon b", "a; b"},
        {"ti prosenttegn", "ti %"},
        {"a tankestrek b bindestrek c skråstrek d", "a – b-c/d"},
    };
    // Both switches are off here, and the rows with «» quotes and with the dropped smiley depend
    // on that.
    for (const auto& c : cases) EXPECT_EQ(apply_structure_words(c.in, false, false), c.out) << c.in;
}

// A spoken dot inside an address is the address's; one after a word a
// sentence ends on, or beyond its last two words, is a full stop.
TEST(StructureWords, AddressesSpokenWithDots) {
    // In the row with "i morgen", the last two words before the at sign are "kari" and "nordmann",
    // so the dot between them joins the address, while the dot before "kari" ends the sentence.
    // For a file name just one word is joined: "referat punktum mars punktum pdf" gives "referat.
    // mars.pdf".
    const Case cases[] = {
        {"faktura punktum mottak krøllalfa snekkern prikk com", "faktura.mottak@snekkern.com"},
        {"ola punktum nordmann krøllalfa gmail punktum com", "ola.nordmann@gmail.com"},
        {"www punktum regjeringen punktum no", "www.regjeringen.no"},
        {"gå til mail punktum google punktum com", "gå til mail.google.com"},
        {"ring meg punktum ola krøllalfa gmail punktum com", "ring meg. ola@gmail.com"},
        {"vi ses i morgen punktum kari punktum nordmann krøllalfa firma punktum no",
         "vi ses i morgen. kari.nordmann@firma.no"},
        {"vi ses punktum www punktum nav punktum no", "vi ses. www.nav.no"},
        {"skriv til ola krøllalfa firma punktum no punktum takk", "skriv til ola@firma.no. takk"},
        {"per krøllalfa student punktum uio punktum no", "per@student.uio.no"},
        {"info krøllalfa firma punktum co punktum uk", "info@firma.co.uk"},
        {"referat punktum mars punktum pdf", "referat. mars.pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_structure_words(c.in, false, false), c.out) << c.in;
}

// The idioms keep their punctuation words in every form a speaker uses.
TEST(StructureWords, IdiomsInEveryTense) {
    // The input doubles as the expected value, so any change to it fails, not just a replaced sign
    // word.
    for (const char* in : {"styret satte punktum for saken i går", "vi setter punktum for saken",
                           "de har satt punktum for saken", "vi må sette punktum for saken",
                           "han har setta punktum for saken", "hun satte spørsmålstegn ved saken",
                           "de har satt spørsmålstegn ved saken", "vi setter spørsmålstegn ved saken"})
        EXPECT_EQ(apply_structure_words(in, false, false), in);
}

TEST(StructureWords, Switches) {
    // The second argument writes straight quotes in place of «».
    EXPECT_EQ(apply_structure_words("han sa sitat kom hit slutt sitat", true, false), "han sa \"kom hit\"");
    // The third argument writes the smiley as an emoji, given here as its UTF-8 bytes. With it off
    // the word is dropped, as in "bra smilefjes, ja".
    EXPECT_EQ(apply_structure_words("bra smilefjes", false, true), "bra \xF0\x9F\x99\x82");
    // No word here is a structure word, so the double space, the tab and the trailing space must
    // all survive. A text without work to do is not normalised.
    const std::string untouched = "tekst  uten\tord ";
    EXPECT_EQ(apply_structure_words(untouched, false, false), untouched);
}

TEST(ListItemsTest, TrimsAndSkips) {
    const auto split = Pattern::compile_or_die(",");
    // The commas give five pieces. Spaces and full stops are trimmed from each, which leaves
    // nothing of the dots-only, blank and final pieces, and these are skipped rather than returned
    // as empty items.
    ListItems items(" melk. , ... ,brød.,", split);
    EXPECT_EQ(items.next(), "melk");
    EXPECT_EQ(items.next(), "brød");
    // The end is reported as nullopt, which a caller can tell from an item.
    EXPECT_EQ(items.next(), std::nullopt);
}

}  // namespace
}  // namespace sorvi_text::commands
