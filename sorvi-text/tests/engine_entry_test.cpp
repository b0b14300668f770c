// Whole dictations through the engine's entries, and a bounded random-input
// check that the entries never fail, never leak a private marker and always
// return valid UTF-8.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sorvi_text/mask.h"
#include "dict_fixture.h"
#include "sorvi_text/pipeline.h"
#include "sorvi_text/spoken_symbols.h"
#include "sorvi_text/unicode.h"

namespace sorvi_text {
namespace {

using pipeline::CleanOptions;
using pipeline::Pipeline;

// Only layout_kind varies between callers; message_layout is always 1 and the other fields keep
// their defaults. Setting message_layout does not by itself give letter lines: under kind 2 the
// rows below still expect a greeting that runs on in the same paragraph.
CleanOptions category(std::uint8_t kind) {
    CleanOptions o;
    o.layout_kind = kind;
    o.message_layout = 1;
    return o;
}

// Starts from a default Pipeline and turns on just the vocabulary switch, without adding words of
// its own. The rows with "power office" depend on that switch.
Pipeline with_vocabulary() {
    Pipeline p;
    p.use_vocabulary = true;
    return p;
}

// Runs each row through process() on one shared const state, with no pause marks, so line breaks
// in the results come from the words and the options alone.
TEST(EngineEntry, WholeDictations) {
    struct Row {
        const char* dictated;
        std::uint8_t kind;
        const char* written;
    };
    // The same dictation appears under two kinds to pin what the kind decides. "hei per jeg tror
    // jeg tror ..." gets a greeting line and a blank line under kind 1, but stays one paragraph
    // under kind 2. "power office" becomes "PowerOffice" under kind 2 and is left alone under kind
    // 0 even with the vocabulary on, while "klokka" turns into "klokken" in both.
    const Row rows[] = {
        {"hei kari takk for sist vi møtes på mandag, nei vent, på tirsdag med vennlig hilsen per hansen", 1,
         "Hei, Kari\n\nTakk for sist vi møtes på tirsdag.\n\nMed vennlig hilsen\nPer Hansen"},
        {"hei per jeg tror jeg tror at vi rekker det ehm før fredag", 1,
         "Hei, Per\n\nJeg tror at vi rekker det før fredag."},
        {"Hei Kari, takk for møtet i går. Jeg sender referatet i morgen. Mvh ola", 1,
         "Hei, Kari\n\nTakk for møtet i går. Jeg sender referatet i morgen.\n\nMvh.\nOla"},
        {"hei per jeg tror jeg tror at vi rekker det ehm før fredag", 2,
         "Hei, Per. Jeg tror at vi rekker det før fredag."},
        {"jeg sender rapporten til ola krøllalfa firma punktum no i morgen", 2,
         "Jeg sender rapporten til ola@firma.no i morgen."},
        {"vi bruker power office og teams-møtet er klokka ti", 2, "Vi bruker PowerOffice og Teams-møtet er klokken ti."},
        {"vi bruker power office og teams-møtet er klokka ti", 0, "Vi bruker power office og teams-møtet er klokken ti."},
    };
    const Pipeline state = with_vocabulary();
    for (const Row& r : rows) EXPECT_EQ(state.process(r.dictated, {}, category(r.kind)).text, r.written) << r.dictated;
}

// Option sets of the dictations below.
CleanOptions options(std::uint8_t kind, std::uint8_t level, bool letter = false, bool nynorsk = false) {
    // Unlike category(), this leaves message_layout at 0 unless letter is passed, and it sets
    // level explicitly. Both flags are stored as 0 or 1.
    CleanOptions o;
    o.layout_kind = kind;
    o.level = level;
    o.message_layout = letter ? 1 : 0;
    o.nynorsk = nynorsk ? 1 : 0;
    return o;
}

// Each row carries its own options, so one table can show the same words at different levels. At
// level 2 "mandag, nei vent, tirsdag" is resolved as a correction; at level 1 the words stay as
// spoken, while fillers such as "eh" go at both levels.
TEST(EngineEntry, ExamplesOfTheStagesAsWholeDictations) {
    struct Row {
        const char* dictated;
        CleanOptions o;
        const char* written;
    };
    // Kind 3 with message_layout set gives the letter rows their greeting and sign-off lines. The
    // last row uses kind 1 without that flag and still expects the sign-off on lines of its own.
    const CleanOptions chat = options(2, 2), letter = options(3, 2, true);
    CleanOptions words = chat, plain_words = options(0, 2);
    // The flag is set for kind 2 and for kind 0, because kind 0 must ignore it: "5 personer og 10
    // barn" becomes "fem personer og ti barn" with words, but keeps its digits with plain_words. A
    // 20 in the same text keeps the 5 as a digit too, so the two numbers never end up in mixed
    // styles.
    words.small_numbers_as_words = plain_words.small_numbers_as_words = 1;
    // Near misses stand beside the cases that change. Replacing "tirsdag" works because the word
    // was said before; "i stedet for Trondheim" finds no Trondheim, so the whole sentence is kept.
    // Separators in large numbers follow the kind: 20 000 gets a no-break space under kind 2 and
    // an ordinary space under kind 0.
    const Row rows[] = {
        // Restart and sentence edit commands.
        {"start på nytt.", chat, ""},
        {"Hei. Slett det. Ha det.", chat, "Ha det."},
        {"Hei. Start på nytt. Ha det.", chat, "Ha det."},
        {"skriv det mer formelt", chat, ""},
        // Spoken corrections.
        {"Møtet er på tirsdag. Nei vent, skriv onsdag i stedet for tirsdag.", chat, "Møtet er på onsdag."},
        {"Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Trondheim.", chat,
         "Møtet er i Oslo. Nei vent, skriv Bergen i stedet for Trondheim."},
        {"Vi møtes i dag, eller nei, vi møtes i morgen.", chat, "Vi møtes i morgen."},
        {"Send den, nei vent, send den.", chat, "Send den."},
        {"møtet er på mandag, nei, tirsdag", chat, "Møtet er på tirsdag"},  // punctuated: no stop added
        {"Møtet er på mandag, nei vent, tirsdag.", options(2, 1), "Møtet er på mandag, nei vent, tirsdag."},
        // Fillers.
        {"jeg eh tror det", options(2, 1), "Jeg tror det."},
        {"jeg tenker ehm du kan", options(2, 1), "Jeg tenker, du kan."},
        // Typography.
        {"Hei , kom hit !", chat, "Hei, kom hit!"},
        {"Møtet er 17. mai. det går bra", chat, "Møtet er 17. mai. Det går bra."},
        {"han sa «ja» … nei", options(0, 2), "Han sa \"ja\" nei."},
        // Moderate forms, unless nynorsk.
        {"vi jobba lenge i hytta", chat, "Vi jobbet lenge i hytten."},
        {"vi skal ikke bare jobba", chat, "Vi skal ikke bare jobbe."},
        {"vi jobba lenge i hytta", options(2, 2, false, true), "Vi jobba lenge i hytta."},
        // A feminine noun's possessive changes with it.
        {"jeg har lest boka mi", chat, "Jeg har lest boken min."},
        {"dattera mi begynner på skolen", chat, "Datteren min begynner på skolen."},
        {"hytta si", chat, "Hytten sin."},
        {"Jeg har lest boka mi.", options(2, 1), "Jeg har lest boken min."},
        {"ei lita jente kom inn", chat, "En liten jente kom inn."},
        // A hesitation goes before the spoken numbers and punctuation are read.
        {"nummeret er fire sju eh tre tre fire fire fem fem", chat, "Nummeret er 47 33 44 55."},
        {"Nummeret er fire sju, eh, tre tre fire fire fem fem.", chat, "Nummeret er 47 33 44 55."},
        {"det koster tjue eh fem kroner", options(2, 1), "Det koster 25 kroner."},
        {"jeg kommer eh komma men litt sent", chat, "Jeg kommer, men litt sent."},
        {"jeg kommer eh komma men litt sent", options(2, 1), "Jeg kommer, men litt sent."},
        {"skruen er fem mm lang", chat, "Skruen er 5 mm lang."},  // a unit, no hesitation
        {"skruen er fem mm lang", options(2, 1), "Skruen er 5 mm lang."},
        // Question marks.
        {"kommer du i morgen", chat, "Kommer du i morgen?"},
        {"Jeg lurer på om han kommer?", chat, "Jeg lurer på om han kommer."},
        // Spoken numbers.
        {"vi var tretten personer på møtet", chat, "Vi var 13 personer på møtet."},
        {"møtet er femte mai klokka fjorten", chat, "Møtet er 5. mai kl. 14."},
        {"det koster tjue tusen kroner", chat, "Det koster 20\u00A0000 kroner."},
        {"det koster tjue tusen kroner", options(0, 2), "Det koster 20 000 kroner."},
        // Small numbers in words, never in plain text.
        {"Vi var 5 personer og 10 barn.", words, "Vi var fem personer og ti barn."},
        {"Vi var 5 personer og 20 barn.", words, "Vi var 5 personer og 20 barn."},
        {"Vi var 5 personer og 10 barn.", plain_words, "Vi var 5 personer og 10 barn."},
        // Letter layout.
        {"Hei Kari, takk for møtet i går. Jeg sender referatet i morgen. Mvh ola", letter,
         "Hei, Kari\n\nTakk for møtet i går. Jeg sender referatet i morgen.\n\nMvh.\nOla"},
        {"Takk for i dag. Ha en fin helg! Mvh Kari", letter, "Takk for i dag.\n\nHa en fin helg!\n\nMvh.\nKari"},
        {"Hei alle sammen, møtet er flyttet til torsdag klokka ti.", letter,
         "Hei, alle sammen\n\nMøtet er flyttet til torsdag klokken ti."},
        {"Kjære Kari, takk for sist og god tur videre i ferien", letter,
         "Kjære Kari\n\nTakk for sist og god tur videre i ferien"},
        {"Husk å sende en hilsen Kari", letter, "Husk å sende en hilsen Kari"},
        {"Takk for sist med vennlig hilsen ny linje Team Nord", options(1, 2),
         "Takk for sist.\n\nMed vennlig hilsen\nTeam Nord"},
    };
    const Pipeline state;
    for (const Row& r : rows) EXPECT_EQ(state.process(r.dictated, {}, r.o).text, r.written) << r.dictated;
}

// Checks that a pause mark between two sentences becomes a paragraph break. Only the first
// sentence on each side is compared, so the test does not fix how many of the repeated sentences
// come out.
TEST(EngineEntry, ALongDictationBreaksAtAPieceSeam) {
    std::string first, second;
    for (int i = 0; i < 6; ++i) first += "vi har jobba godt med prosjektet denne uka. ";
    for (int i = 0; i < 2; ++i) second += "neste uke skal vi teste alt sammen grundig. ";
    // The offset counts bytes in the joined input, before any cleaning. Each sentence is 44 bytes
    // with its trailing space, so six of them put the mark at 264, exactly where "neste" begins.
    // Changing the text of first moves the mark with it.
    const std::vector<pipeline::PauseMark> seam = {{first.size(), 2000}};
    const std::string out = Pipeline{}.process(first + second, seam, options(2, 2)).text;
    const auto blank = out.find("\n\n");
    // This has to stop the test: with blank at npos, blank + 2 would wrap round to 1 and the slice
    // below would compare unrelated text.
    ASSERT_NE(blank, std::string::npos) << out;
    EXPECT_EQ(out.substr(0, out.find('.') + 1), "Vi har jobbet godt med prosjektet denne uken.");
    // The length runs from blank + 2 up to and including the stop: stop - (blank + 2) + 1, which
    // is stop - blank - 1.
    EXPECT_EQ(out.substr(blank + 2, out.find('.', blank) - blank - 1), "Neste uke skal vi teste alt sammen grundig.");
    // The same words without a mark must stay in one paragraph, which shows that the pause makes
    // the break and not the length of the text.
    EXPECT_EQ(Pipeline{}.process(first + second, {}, options(2, 2)).text.find('\n'), std::string::npos);
}

TEST(EngineEntry, CloudTextThroughTheSpokenSymbolPass) {
    const Pipeline state = with_vocabulary();
    EXPECT_EQ(commands::apply_spoken_symbols(state, "Hei Kari,\n\nTakk for sist. Send det til per krøllalfa firma prikk no",
                                             std::nullopt, category(2)),
              "Hei Kari, takk for sist. Send det til per@firma.no");
    EXPECT_EQ(commands::apply_spoken_symbols(state, "Vi bruker Iphone og power office", std::nullopt, category(3)),
              "Vi bruker iPhone og PowerOffice");
}

// Text pieces that reach many rules: command words, markers, names, digits,
// greetings and broken UTF-8.
const std::vector<std::string> kPieces = {
    "hei", "Hei", "kari", "Per", "og", ",", ".", "!", "?", " ", "  ", "\n", "\n\n", "nei vent", "smilefjes",
    "krøllalfa", "punktum", "prikk", "ny linje", "nytt avsnitt", "mvh", "med vennlig hilsen", "ehm", "jeg tror",
    "på", "mandag", "i stedet for", "stryk alt", "…", "...", "«", "»", "12345678901", "991399 00010", "10 000",
    "\x01", "\x01" "0\x01", "\x03", "\xEE\x80\x80", "\xEE\x84\x80", "\xEE\x9F\xBF", "\xFF", "\xC3", "\xE2\x82",
    "🙂", "æøå", "ÆØÅ", "teams-møte", "power office", "a/b", "rapport.pdf", "-v", "@kari", "Kjære", "alle sammen",
    "Ha en fin dag!", "sette punktum for", "start parentes", "slutt parentes", "sitat", "slutt sitat", "klokka ti",
    "kl.", "f.eks.", "17. mai", "\t", "\u00a0", "ı", "İ", "ß",
};

// Walks the text by decoded character, not by byte, so a marker is recognised by its code point.
// The random pieces put such characters in the input on purpose; finding one in an output means an
// entry let it through.
bool has_private_marker(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decode_at(text, i);
        // Both ends of the range count, so E100 and E7FF are markers, while E001 to E0FF are not.
        // A new marker outside these values would go unnoticed until it is added here.
        if (d.cp == 0x01 || d.cp == 0x03 || d.cp == 0xE000 || (d.cp >= 0xE100 && d.cp <= 0xE7FF)) return true;
        // The loop ends only because decode_at reports a length of at least one, also for a broken
        // byte.
        i += d.len;
    }
    return false;
}

// Takes the length from the lead byte, checks the bytes that follow, and then asks decode_at about
// sequences that have the right shape but no valid meaning. Empty text is valid.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The shifts keep only the marker bits of the lead byte: 0xC3 >> 5 is 6, so two bytes;
        // 0xE2 >> 4 is 0xE, so three. A stray continuation byte or 0xFF matches nothing and gives
        // 0, which the next line rejects.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The bound is tested before the inner loop reads ahead; a text ending in "\xC3" needs two
        // bytes, has one, and fails here.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        // U+FFFD may be a real character in the text or the decoder's answer to bad bytes. Only
        // the three bytes EF BF BD count as the real one.
        if (decode_at(text, i).cp == 0xFFFD && text.substr(i, n) != "\xEF\xBF\xBD") return false;
        i += n;
    }
    return true;
}

TEST(EngineEntry, RandomInputsNeverLeakMarkersOrBreakUtf8) {
    // The fixed seed repeats the same draws from run to run, so a failure can be reproduced.
    // Adding a draw or a piece shifts everything drawn after it, and the distributions may give
    // other values on another standard library.
    std::mt19937 rng(20261215);
    // length may be 0, so empty input is covered. byte gives 0 to 6 and is folded with % below,
    // which reaches every value but not evenly: with % 5, the values 0 and 1 come up twice as
    // often as 2, 3 and 4.
    std::uniform_int_distribution<std::size_t> piece(0, kPieces.size() - 1), length(0, 24), byte(0, 6);
    const Pipeline state = testing::state_of({testing::tekstbit("NordLys", {"nordlys"}), testing::ord("ChatGPT"),
                                              testing::erstatt("C++", {"c pluss pluss"}), testing::ord("Vennli")},
                                             true);
    for (int round = 0; round < 400; ++round) {
        std::string text;
        // A separate draw sets the gap: remainders 1 and 2 add a space, 0 glues the next piece on.
        // Glued pieces create words and byte sequences that no single entry of kPieces holds.
        for (std::size_t n = length(rng); n > 0; --n) text += kPieces[piece(rng)] + (piece(rng) % 3 ? " " : "");
        CleanOptions o = category(static_cast<std::uint8_t>(byte(rng) % 5));
        o.level = static_cast<std::uint8_t>(byte(rng) % 4);
        o.style = static_cast<std::uint8_t>(byte(rng) % 3);
        o.chat_lowercase = static_cast<std::uint8_t>(byte(rng) % 2);
        // The heard text gets one extra piece in front, so it differs from the text it is passed
        // with.
        const std::string heard = kPieces[piece(rng)] + " " + text;

        // Text and options are the same for all three calls, so a failure points at the entry and
        // not at its input. The view of heard is valid because heard lives until the round ends.
        const std::string outputs[] = {
            state.process(text, {}, o).text,
            commands::apply_spoken_symbols(state, text, std::nullopt, o),
            commands::apply_spoken_symbols(state, text, std::string_view(heard), o),
        };
        for (const std::string& out : outputs) {
            // The input may hold broken UTF-8 or markers itself; the outputs may not.
            // PrintToString escapes such bytes, which keeps the failure message readable.
            EXPECT_FALSE(has_private_marker(out)) << ::testing::PrintToString(text) << " -> "
                                                  << ::testing::PrintToString(out);
            EXPECT_TRUE(valid_utf8(out)) << ::testing::PrintToString(text) << " -> " << ::testing::PrintToString(out);
        }
        // Masking changes nothing but the numbers it hides.
        EXPECT_EQ(valid_utf8(mask_national_ids(text)), valid_utf8(text));
    }
}

}  // namespace
}  // namespace sorvi_text
