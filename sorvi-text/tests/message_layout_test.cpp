/*
 * Checks how greetings and closings are laid out in short messages and in e-mails. Both tables go
 * through apply_layout, whose second argument picks the form: a message keeps the greeting on its
 * line, as in "Hei, Per. Jeg kommer", while an e-mail sets greeting, body and sign-off apart with
 * blank lines.
 */
#include <gtest/gtest.h>

#include "sorvi_text/layout/message.h"
#include "stage_case.h"

namespace sorvi_text::layout {
namespace {

using sorvi_text::testing::TextCase;

TEST(MessageLayout, ShortMessages) {
    // What follows "hei" decides: a name or a group gets the comma, while "hei bil" and the file
    // name "kari.pdf" stay as they are. "hei per." comes out with a space after its stop, but "hei
    // alle sammen." does not.
    const TextCase cases[] = {
        {"", ""},
        {"Hei Per", "Hei, Per"},
        {"hei per.", "Hei, Per. "},
        {"hei Per jeg kommer", "Hei, Per. Jeg kommer"},
        {"hei Per, takk for sist", "Hei, Per, takk for sist"},
        {"hei mamma!", "Hei, mamma! "},
        {"hei du, kan du ringe", "hei du, kan du ringe"},
        {"hei Per og Kari, takk", "Hei, Per og Kari, takk"},
        {"hei kari.pdf", "hei kari.pdf"},
        {"hei ola@firma", "hei ola@firma"},
        {"ehm hei Per det går fint", "ehm hei, Per. Det går fint"},
        {"hei sann Per", "Heisann, Per"},
        {"hei sann ikke", "hei sann ikke"},
        {"Hei på deg.", "Hei på deg."},
        {"hei bil", "hei bil"},
        {"hei Per\nvi ses", "Hei, Per\nvi ses"},
        {"hei Per jeg \x03kommer", "Hei, Per. Jeg \x03kommer"},
        {"hei Per rapport.pdf kommer", "Hei, Per. rapport.pdf kommer"},
        {"hei alle sammen.", "Hei, alle sammen."},
        {"hallo alle sammen,\nMøtet", "Hallo, alle sammen\nMøtet"},
        {"@kari kan du", "@kari, kan du"},
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return apply_layout(t, false); });
}

TEST(MessageLayout, Emails) {
    // The word "hilsen" alone makes no closing: "hilsen fra oss" stays in the body. "med vennlig
    // hilsen" and "mdh" are set apart, and the body gets the stop it lacks. The row with a web
    // address is left whole, greeting included.
    const TextCase cases[] = {
        {"", ""},
        {"hei Kari takk for sist med vennlig hilsen per hansen",
         "Hei, Kari\n\nTakk for sist.\n\nMed vennlig hilsen\nPer Hansen"},
        {"Hei Kari", "Hei, Kari"},
        {"Hei", "Hei"},
        {"Hei alle sammen! Møtet er flyttet", "Hei, alle sammen\n\nMøtet er flyttet"},
        {"Kjære Kari, vi ses", "Kjære Kari\n\nVi ses"},
        {"kjære kolleger, møtet er flyttet", "Kjære kolleger\n\nMøtet er flyttet"},
        {"hei Kari jeg lurer på noe", "Hei, Kari\n\nJeg lurer på noe"},
        {"Hei du, kan du ringe", "Hei\n\nDu, kan du ringe"},
        {"Hei!\nKari, har du tid?", "Hei, Kari\n\nHar du tid?"},
        {"Hei mamma og pappa, vi kommer", "Hei, mamma og pappa\n\nVi kommer"},
        {"Takk for maten hilsen fra oss", "Takk for maten hilsen fra oss"},
        {"Takk for maten mdh ola", "Takk for maten.\n\nMvh.\nOla"},
        {"Takk for maten hilsen per ole hansen", "Takk for maten hilsen per ole hansen"},
        {"Hei http www.x.no hilsen per", "Hei http www.x.no hilsen per"},
    };
    sorvi_text::testing::expect_each(cases, [](const char* t) { return apply_layout(t, true); });
}

TEST(MessageLayout, SignoffWord) {
    // "mvh" and "mdh" share one written form with a stop; the other words only have their case
    // set, so "mv" gains none.
    const TextCase cases[] = {{"mvh", "Mvh."}, {"MDH.", "Mvh."}, {"HILSEN", "Hilsen"}, {"mv", "Mv"}};
    sorvi_text::testing::expect_each(cases, normalize_signoff_word);
}

}  // namespace
}  // namespace sorvi_text::layout
