/*
 * Checks when small numbers in running text are written as words and when they keep their digits.
 * Each row sends a text through render_structures and compares the whole result, so spacing and
 * punctuation are held fixed too.
 */
#include <gtest/gtest.h>

#include "sorvi_text/numbers/render.h"
#include "stage_case.h"

namespace sorvi_text::numbers::render {
namespace {

TEST(SmallNumbersInWords, RunningTextMeasuresAndReferences) {
    const sorvi_text::testing::TextCase cases[] = {
        {"Vi var 5 personer og 10 barn.", "Vi var fem personer og ti barn."},
        {"Vi var 5 personer og 20 barn.", "Vi var 5 personer og 20 barn."},
        {"Det kostet 12 500 kroner, og 3 av oss betalte.", "Det kostet 12 500 kroner, og 3 av oss betalte."},
        {"Det kostet 12\u00A0500 kroner, og 3 av oss betalte.", "Det kostet 12\u00A0500 kroner, og 3 av oss betalte."},
        {"Ta 2 kg mel og 3 dl melk.", "Ta 2 kg mel og 3 dl melk."},
        {"Vi gjorde det 3 ganger.", "Vi gjorde det 3 ganger."},
        {"Se side 4.", "Se side 4."},
        {"Møtet er kl. 9.", "Møtet er kl. 9."},
        {"Klokka er 10:30.", "Klokka er 10:30."},
        {"Det er 2,5 prosent.", "Det er 2,5 prosent."},
        {"Versjon 1.2.3", "Versjon 1.2.3"},
        {"Jeg har 1 bil.", "Jeg har 1 bil."},
        {"Vi var 5.", "Vi var 5."},
        {"Vi var 5 i alt.", "Vi var fem i alt."},
        {"Jeg fikk 5/6 riktige.", "Jeg fikk 5/6 riktige."},
        {"Spill 2-3 runder.", "Spill 2-3 runder."},
        {"5 epler holder.", "fem epler holder."},
        {"Hei. Etter 5 minutter gikk vi.", "Hei. Etter fem minutter gikk vi."},
        {"Vi kjøpte en Tesla 3 i fjor.", "Vi kjøpte en Tesla 3 i fjor."},
        {"kl. 14. Vi var 3 stykker.", "kl. 14. Vi var 3 stykker."},
        {"Vi var 20 i går. Vi var 4 i dag.", "Vi var 20 i går. Vi var fire i dag."},
        {"Det tok 2 x 4 timer og 7 % mer.", "Det tok 2 x 4 timer og 7 % mer."},
        {"Windows 10 og nr. 7 og 99999999999999999999999 ting og 8 til.",
         "Windows 10 og nr. 7 og 99999999999999999999999 ting og 8 til."},
        // The first number of a pair keeps the digits of the second.
        {"Ta 3 og 4 kg mel.", "Ta 3 og 4 kg mel."},
        {"Det koster 2 eller 3 kroner.", "Det koster 2 eller 3 kroner."},
        {"Fra 2 til 3 liter holder.", "Fra 2 til 3 liter holder."},
        {"Vi var 5 og 6 i fjor.", "Vi var fem og seks i fjor."},
        {"", ""},
    };
    sorvi_text::testing::expect_each(cases, render_structures);
}

}  // namespace
}  // namespace sorvi_text::numbers::render
