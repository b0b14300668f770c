/*
 * Runs dictated texts through apply_spoken_symbols and compares the whole result, covering spoken
 * commands, emoji and address signs as well as the tidying of greetings, quotes and ellipses. The
 * outcome depends on the options, on a dictionary held in the pipeline state and on an optional
 * second text of what was heard, which can confirm or overrule marks in the first. The last test
 * checks the small word and input filters directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dict_fixture.h"
#include "sorvi_text/spoken_symbols.h"

namespace sorvi_text::commands {
namespace {

using pipeline::CleanOptions;
using pipeline::Pipeline;

// The first argument lands in layout_kind. The other two default to the middle ground of the
// table, style 1 and level 2, so a row names them just where they matter.
CleanOptions options(std::uint8_t category, std::uint8_t style = 1, std::uint8_t level = 2) {
    CleanOptions o;
    o.layout_kind = category;
    o.style = style;
    o.level = level;
    return o;
}

// Without a state argument the call runs on a default Pipeline; the dictionary test passes its
// own.
std::string pass(std::string_view text, const CleanOptions& o, std::optional<std::string_view> heard = std::nullopt,
                 const Pipeline& state = Pipeline{}) {
    return apply_spoken_symbols(state, text, heard, o);
}

// Style decides what happens to a spoken emoji: at 2 "smilefjes" becomes the sign, at 0 it is
// dropped together with the punctuation it leaves behind. "Stryk alt." empties the text at level 2
// but is ordinary text at level 1. Layout kind 2 pulls a greeting and the next paragraph onto one
// line, while kind 1 keeps the break.
TEST(SpokenSymbols, Table) {
    struct Row {
        const char* text;
        CleanOptions options;
        const char* heard;  // nullptr: none
        const char* expected;
    };
    // Where heard text is given, it settles doubtful marks. The ellipsis in "Jeg tror… det" goes
    // because nothing like it was heard, and the paragraph after "Hei Kari," stays because "nytt
    // avsnitt" was; "et nytt avsnitt" does not count as that command.
    const Row rows[] = {
        {"   ", options(2), nullptr, "   "},
        {"Stryk alt.", options(2), nullptr, ""},
        {"Stryk alt.", options(2, 1, 1), nullptr, "Stryk alt."},
        {"Takk smilefjes", options(2, 2), nullptr, "Takk 🙂"},
        {"Takk smilefjes. Vi ses", options(2, 2), nullptr, "Takk 🙂 Vi ses"},
        {"Takk, smilefjes, vi ses", options(2, 0), nullptr, "Takk, vi ses"},
        {"Smilefjes. Vi ses", options(2, 0), nullptr, "Vi ses"},
        {"Ja\nsmilefjes\n\nVi ses", options(2, 0), nullptr, "Ja\n\nVi ses"},
        // "dette smilefjes" is itself a protected phrase.
        {"Jeg vil sette punktum for dette smilefjes", options(2, 2), nullptr,
         "Jeg vil sette punktum for dette smilefjes"},
        {"Jeg vil sette punktum for det, smilefjes", options(2, 2), nullptr, "Jeg vil sette punktum for det 🙂"},
        {"Vent prikk prikk prikk… ja", options(2), "vent prikk prikk prikk ja", "Vent prikk prikk prikk… ja"},
        {"Jeg tror… det", options(2), "jeg tror det", "Jeg tror det"},
        {"Skriv til ola krøllalfa firma punktum no i dag", options(2), nullptr, "Skriv til ola@firma.no i dag"},
        {"Skriv til ola punktum nordmann krøllalfa gmail punktum com.", options(2), nullptr,
         "Skriv til ola.nordmann@gmail.com."},
        {"Send til faktura prikk mottak krøllalfa snekkern prikk com i dag", options(2), nullptr,
         "Send til faktura.mottak@snekkern.com i dag"},
        {"Send det til meg punktum kari krøllalfa firma punktum no", options(2), nullptr,
         "Send det til meg punktum kari@firma.no"},
        {"krøllalfa", options(2), nullptr, "@"},
        {"alfakrøll-tegn.", options(2), nullptr, "@"},
        {"Takk. Krøllalfa Kari ser på det", options(2), nullptr, "Takk. @Kari ser på det"},
        {"Hei Kari,\n\nTakk for sist", options(2), nullptr, "Hei Kari, takk for sist"},
        {"Hei Kari,\n\nTakk for sist", options(1), nullptr, "Hei Kari,\n\nTakk for sist"},
        {"Hei,\n\nPer kommer i dag", options(2), nullptr, "Hei, Per kommer i dag"},
        {"Hei!\n\nTakk for sist", options(2), nullptr, "Hei! Takk for sist"},
        {"Hei Kari,\n\nTakk for sist", options(2), "hei kari nytt avsnitt takk for sist", "Hei Kari,\n\nTakk for sist"},
        {"Hei Kari,\n\nTakk for sist", options(2), "hei kari et nytt avsnitt takk for sist",
         "Hei Kari, takk for sist"},
        {"Han sa «ja» og ‘nei’ … ferdig", options(0), nullptr, "Han sa \"ja\" og 'nei' ... ferdig"},
        {"Hei! Takk!", options(2, 0), nullptr, "Hei. Takk."},
        {"Hei på deg", [] { auto o = options(2, 2); o.chat_lowercase = 1; return o; }(), nullptr, "hei på deg"},
        {"a\x01" "0\x01 b smilefjes", options(2, 2), nullptr, "a0 b 🙂"},
    };
    for (const Row& r : rows) {
        // No heard text is passed on as an empty optional, which is not the same as having heard
        // an empty string.
        const auto heard = r.heard ? std::optional<std::string_view>(r.heard) : std::nullopt;
        EXPECT_EQ(pass(r.text, r.options, heard), r.expected) << r.text;
    }
}

// Each "Ab" could be replaced by "Cd" through the second entry, but as a written form of the first
// it is protected. Protection stops after 1792 matches, so of 1800 occurrences the last 1800 −
// 1792 = 8 are replaced.
TEST(SpokenSymbols, DictionaryProtectionCoversTheFirst1792Matches) {
    // "Ab" is a written form of the dictionary and also a spoken form of another entry.
    const Pipeline state = sorvi_text::testing::state_of(
        {sorvi_text::testing::tekstbit("Ab", {"foo"}), sorvi_text::testing::tekstbit("Cd", {"ab"})});
    std::string text;
    for (int i = 0; i < 1800; ++i) text += "Ab ";
    const std::string out = pass(text, options(2, 1, 1), std::nullopt, state);
    std::size_t replaced = 0;
    for (std::size_t at = out.find("Cd"); at != std::string::npos; at = out.find("Cd", at + 1)) ++replaced;
    EXPECT_EQ(replaced, 8u);
    // Protection goes by exact case, so "ab" is still replaced, and "Abs" is left alone since the
    // match must be a whole word.
    EXPECT_EQ(pass("Abs og ab", options(2, 1, 1), std::nullopt, state), "Abs og Cd");
}

TEST(SpokenSymbols, WordTests) {
    // Spaces, capitals and closing punctuation around the command do not matter, but further words
    // do, as the next line shows.
    EXPECT_TRUE(is_restart_command(" Begynn på nytt! "));
    EXPECT_FALSE(is_restart_command("start på nytt i morgen"));
    EXPECT_TRUE(is_common_opening_word("Husk"));
    EXPECT_TRUE(is_common_opening_word("Hyggelig"));
    EXPECT_FALSE(is_common_opening_word("Kari"));
    EXPECT_TRUE(is_plain_vocabulary_word("Oslo"));
    EXPECT_FALSE(is_plain_vocabulary_word("teams"));
    // Control characters and the private-use characters U+E000, U+E100 and U+E7FF are removed,
    // while U+E800 just past them stays. The literal is split before "b" because a hex escape
    // would otherwise take that letter as one more digit.
    EXPECT_EQ(sanitize_input("a\x01\x03\xEE\x80\x80\xEE\x84\x80" "b\xEE\x9F\xBF\xEE\xA0\x80"), "ab\xEE\xA0\x80");
    // A truncated sequence is one replacement character.
    EXPECT_EQ(sanitize_input("x\xFF\xE2\x82"), "x\uFFFD\uFFFD");
}

}  // namespace
}  // namespace sorvi_text::commands
