/*
 * Pins which words count as fillers and which repeated phrases are collapsed. The tables pair each
 * case that changes with a close one that must not, so loosening a rule shows up as a failure. A
 * generated text then checks the upper limit on how many repeats one call removes.
 */
#include <gtest/gtest.h>

#include "sorvi_text/clean.h"
#include "stage_case.h"

namespace sorvi_text::clean {
namespace {

using sorvi_text::testing::TextCase;

TEST(FillersAndRepeats, FillerGate) {
    struct Row {
        const char* text;
        bool filler;
    };
    // "em" is a filler but "Em" is not, although "Æhm" counts with its capital.
    const Row rows[] = {{"ja ehm nei", true}, {"mm", true},        {"Æhm, ja", true}, {"hmm", true},
                        {"hemmelig", false},  {"mamma", false},    {"", false},       {"em", true},
                        {"m", true},          {"Em", false}};
    for (const Row& r : rows) EXPECT_EQ(has_filler_word(r.text), r.filler) << r.text;
    EXPECT_TRUE(is_short_function_word("når"));
    EXPECT_FALSE(is_short_function_word("Når"));
}

TEST(FillersAndRepeats, CollapseRepeats) {
    const TextCase cases[] = {
        {"jeg tror jeg tror at det", "jeg tror at det"},
        {"Jeg tror, jeg tror at det", "Jeg tror at det"},
        {"jeg tror, jeg tror.", "jeg tror, jeg tror."},
        {"Vi sa vi sa vi sa det", "Vi sa det"},
        {"10 20 10 20", "10 20 10 20"},
        {"Ja. Ja det", "Ja. Ja det"},
        {"Men. Men jeg vet ikke", "Men. Men jeg vet ikke"},
        {"det går bra, men. Men jeg vet ikke", "det går bra, men jeg vet ikke"},
        {"Jeg tror at. Jeg tror at det går bra.", "Jeg tror at det går bra."},
        {"Vi skal. Vi skal dra.", "Vi skal. Vi skal dra."},
        {"Og så og så gikk vi", "Og så gikk vi"},
        {"", ""},
    };
    sorvi_text::testing::expect_each(cases, collapse_repeats);

    std::string many;
    for (int i = 0; i < 70; ++i) many += "vi sa vi sa. ";
    const std::string out = collapse_repeats(many);
    std::size_t pairs = 0;
    // Collapsed sentences read "vi sa. vi sa.", where the stop prevents a match, so only untouched
    // pairs are counted: 70 - 64 = 6.
    for (std::size_t at = out.find("vi sa vi sa"); at != std::string::npos; at = out.find("vi sa vi sa", at + 1)) ++pairs;
    EXPECT_EQ(pairs, 6u);  // 64 of the 70 repeats go
}

}  // namespace
}  // namespace sorvi_text::clean
