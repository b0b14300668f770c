/*
 * Checks two guards on text: masking of national identity numbers, and comparing a rewrite with
 * its source to find what was lost or added. Masking depends on the check digits, so a number that
 * fails them stays readable. The rewrite check returns an optional list of issues, which codes()
 * turns into strings; dictionary entries and protected byte spans add names and words that must
 * survive.
 */
#include <gtest/gtest.h>

#include "sorvi_text/mask.h"
#include "sorvi_text/numbers/render.h"

namespace sorvi_text {
namespace {

TEST(NationalId, CheckDigits) {
    struct Row {
        const char* digits;
        bool valid;
    };
    // The last two digits are modulus-11 checks. For 991399000 the weights 3 7 6 1 8 9 4 5 2 sum
    // to 252, remainder 10, so the first is 11 - 10 = 1; the second sum is 209, remainder 0. For
    // 991399001 the first would be 10, so no ending is valid. Month 13 passes: the date is not
    // tested.
    const Row rows[] = {
        {"00000000000", true},   {"99139900010", true},   {"99139900011", false}, {"12345678901", false},
        {"99139900100", false},  {"99139900155", false},  {"991399 00010", false}, {"9913990001", false},
        {"991399000100", false}, {"٩٩١٣٩٩٠٠٠١٠", false}, {"９９１３９９０００１０", false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_valid_national_id(r.digits), r.valid) << r.digits;
}

TEST(NationalId, DigitGrouping) {
    using numbers::render::format_grouped;
    using numbers::render::group_digits;
    EXPECT_EQ(format_grouped(0, U' '), "0");
    EXPECT_EQ(format_grouped(999, U' '), "999");
    EXPECT_EQ(format_grouped(1000, U' '), "1 000");
    EXPECT_EQ(format_grouped(1234567, U' '), "1 234 567");
    // The literal is split because \xA0500 would be read as one long hex escape.
    EXPECT_EQ(format_grouped(12500, 0xA0), "12\xC2\xA0" "500");
    EXPECT_EQ(format_grouped(18446744073709551615ULL, U' '), "18 446 744 073 709 551 615");
    EXPECT_EQ(group_digits("", 0, U' '), "");
    EXPECT_EQ(group_digits("123", 3, U' '), "123");
    EXPECT_EQ(group_digits("0012", 4, U' '), "0 012");
}

TEST(NationalId, Masking) {
    const std::string dots = "•••••••••••";
    struct Row {
        std::string text, expected;
    };
    // One space, no-break space or hyphen may follow the sixth digit, and it vanishes into the
    // eleven dots. " - " is too much, and a letter or a twelfth digit alongside blocks the match.
    const Row rows[] = {
        {"99139900010", dots},
        {"nr 991399 00010.", "nr " + dots + "."},
        {"991399\u00a000010", dots},
        {"991399-00010 og 12345678901", dots + " og 12345678901"},
        {"991399 00011", "991399 00011"},
        {"991399 - 00010", "991399 - 00010"},
        {"991399000100", "991399000100"},
        {"x99139900010", "x99139900010"},
        {"", ""},
        {"ingen tall her", "ingen tall her"},
        {"00000000000 99139900010", dots + " " + dots},
    };
    for (const Row& r : rows) EXPECT_EQ(mask_national_ids(r.text), r.expected) << r.text;
}

std::vector<std::string> codes(const std::optional<std::vector<RewriteIssue>>& issues) {
    std::vector<std::string> out;
    // No result and an empty list both come out as {}, so the Rules test checks has_value()
    // separately.
    if (issues)
        for (auto i : *issues) out.emplace_back(issue_code(i));
    return out;
}

TEST(RewriteCheck, Rules) {
    using V = std::vector<std::string>;
    struct Row {
        const char* source;
        const char* rewrite;
        V expected;
    };
    // Numbers match in any order and with either decimal sign. An em dash counts against the
    // rewrite even when the source has one, while "…" is accepted if the source has "...".
    const Row rows[] = {
        {"Vi ses 10000 ganger.", "Vi ses 10 000 ganger.", {}},
        {"Pris 2,5 og 7", "Pris 7 og 2.5", {}},
        {"Den 12/5", "Den 12. mai", {"numbers-changed"}},
        {"Ta med 3 stoler", "Ta med stoler", {"numbers-changed"}},
        {"Jeg kommer ikke.", "Eg kjem ikkje.", {}},
        {"Jeg kommer ikke.", "Ingen kommer.", {}},
        {"Jeg kommer ikke.", "Jeg kommer.", {"negation-lost"}},
        {"Kommer du?", "Kommer du.", {"question-lost"}},
        {"A — b", "A — b", {"em-dash"}},
        {"Han sa hei", "Han sa \"hei\"", {"straight-quote"}},
        {"Vent...", "Vent…", {}},
        {"Vent", "Vent…", {"ellipsis-added"}},
        {"Ikke 5? —", "Nei \"...\"", {"numbers-changed", "negation-lost", "question-lost", "straight-quote",
                                      "ellipsis-added"}},
    };
    for (const Row& r : rows) EXPECT_EQ(codes(check_rewrite(r.source, {}, r.rewrite, {})), r.expected) << r.source;
    EXPECT_FALSE(check_rewrite("Samme tekst", {}, "Samme tekst", {}).has_value());
}

TEST(RewriteCheck, NamesAndProtectedSpans) {
    std::vector<dict::DictEntry> entries(4);
    entries[0].written = "";
    entries[1].written = "Tripletex";
    entries[1].enabled = false;
    entries[2].written = "PowerOffice";
    entries[3].written = "Fiken";
    const std::string source = "Bruk PowerOffice og Fiken, ikke Tripletex";
    // Two enabled names are missing, but the code is reported once.
    EXPECT_EQ(codes(check_rewrite(source, {}, "Bruk noe, ikke det", entries)), std::vector<std::string>{"name-lost"});
    EXPECT_FALSE(check_rewrite(source, {}, "PowerOffice, Fiken, ikke", entries));
    entries[2].kind = dict::DictKind::Tekstbit;  // a text snippet is no name
    EXPECT_FALSE(check_rewrite(source, {}, "Fiken ikke", entries));

    const std::string text = "Møt Åse i Bø";
    // "Å" fills bytes 5 and 6, so an end at 6 cuts it in half. The first three spans protect
    // nothing, as the last check shows by passing them alone.
    const ByteSpan spans[] = {{5, 4}, {5, 6}, {4, 4}, {4, 9}};  // reversed, mid-character, empty, "Åse"
    EXPECT_EQ(codes(check_rewrite(text, spans, "Møt henne i Bø", {})), std::vector<std::string>{"protected-word-lost"});
    EXPECT_FALSE(check_rewrite(text, std::span(spans, 3), "Møt henne i Bø", {}));
}

}  // namespace
}  // namespace sorvi_text
