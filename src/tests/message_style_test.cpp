// Informal message styles for `meldinger` apps.
#include <gtest/gtest.h>

#include "sorvi/text_settings/message_style.h"

namespace ts = sorvi::text_settings;
using sorvi::app_context::AppKind;
using ts::TextLevel;
using ts::TextStyle;

namespace {

// L3 is the lowest level at which the tests below expect a change, so a test that passes no level
// gets the styling switched on.
ts::TextSettings with_style(TextStyle style, TextLevel level = TextLevel::L3) {
    ts::TextSettings t;
    t.default_level = level;
    t.default_style = style;
    return t;
}

TEST(MessageStyle, TextsByStyle) {
    struct Case {
        TextStyle style;
        const char* in;
        const char* out;
    };
    // Uformell drops the full stop that ends a line and keeps those inside it, as well as the
    // spaces after it. HeltUformell drops sentence stops inside the line too, trims line ends and
    // lowers the first letter of sentences, but leaves NRK alone. In both, the stops of osv. and
    // of the date 8. mai stay, because they do not end a sentence. The same goes for a stop
    // followed by a dash, so Bra keeps its capital.
    const Case cases[] = {
        {TextStyle::Uformell, "Hei. Kommer du i morgen.", "Hei. Kommer du i morgen"},
        {TextStyle::Uformell, "Kjøp melk osv.", "Kjøp melk osv."},
        {TextStyle::Uformell, "Vi får se...", "Vi får se..."},
        {TextStyle::Uformell, "Første linje.  \nAndre linje.\n\nTredje?", "Første linje  \nAndre linje\n\nTredje?"},
        {TextStyle::Uformell, "Sees f.eks.", "Sees f.eks."},
        {TextStyle::Uformell, "Kl. 8. mai", "Kl. 8. mai"},
        {TextStyle::Uformell, "", ""},
        {TextStyle::HeltUformell, "Hei. Kommer du? Ja!", "hei kommer du? ja!"},
        {TextStyle::HeltUformell, "Hei. NRK sendte det.", "hei NRK sendte det"},
        {TextStyle::HeltUformell, "«Hei» sa han.", "«hei» sa han"},
        {TextStyle::HeltUformell, "Kl. 8. mai", "kl. 8. mai"},
        {TextStyle::HeltUformell, "Ok.  \nÅse kommer.", "ok\nåse kommer"},
        {TextStyle::HeltUformell, "(Det) går. – Bra", "(det) går. – Bra"},
        {TextStyle::HeltUformell, "Ring 12. Etterpå", "ring 12 etterpå"},
        {TextStyle::HeltUformell, "", ""},
        // A lower case that changes the byte length skips passes 2 and 3.
        {TextStyle::HeltUformell, "İstanbul er fint.  ", "i̇stanbul er fint.  "},
        {TextStyle::Noytral, "Hei. Kommer du.", "Hei. Kommer du."},
        {TextStyle::Formell, "Hei.", "Hei."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ts::apply_for_app_kind(with_style(c.style), AppKind::meldinger, c.in), c.out)
            << c.in << " / " << static_cast<int>(c.style);
    }
}

TEST(MessageStyle, OnlyMeldingerAtTheUpperLevelsIsTouched) {
    const std::string text = "Hei. Kommer du? Ja.";
    for (AppKind k : sorvi::app_context::kAllKinds) {
        if (k == AppKind::meldinger) continue;
        EXPECT_EQ(ts::apply_for_app_kind(with_style(TextStyle::HeltUformell), k, text), text);
    }
    for (TextLevel l : {TextLevel::L1, TextLevel::L2})
        EXPECT_EQ(ts::apply_for_app_kind(with_style(TextStyle::HeltUformell, l), AppKind::meldinger, text), text);
    // L4 is styled like L3. Uformell takes the last stop and leaves the one after Hei.
    EXPECT_EQ(ts::apply_for_app_kind(with_style(TextStyle::Uformell, TextLevel::L4), AppKind::meldinger, text),
              "Hei. Kommer du? Ja");
}

TEST(MessageStyle, RowsResolveMeldingerThenChatThenDefault) {
    const std::string text = "Hei. Ja.";
    ts::TextSettings t = with_style(TextStyle::Noytral, TextLevel::L1);
    // Level and style are looked up separately. Here both come from chat, since meldinger has
    // neither; next, meldinger gives the style while L3 still comes from chat; last, its own L2
    // wins and turns the styling off.
    t.per_category.chat = {TextLevel::L3, TextStyle::Uformell, std::nullopt};
    EXPECT_EQ(ts::apply_for_app_kind(t, AppKind::meldinger, text), "Hei. Ja");

    t.per_category.meldinger.style = TextStyle::HeltUformell;
    EXPECT_EQ(ts::apply_for_app_kind(t, AppKind::meldinger, text), "hei ja");
    t.per_category.meldinger.level = TextLevel::L2;
    EXPECT_EQ(ts::apply_for_app_kind(t, AppKind::meldinger, text), text);
}

TEST(MessageStyle, SentenceEnds) {
    struct Case {
        const char* text;
        // A byte offset, not a character count: « takes two bytes, so the stop in "«Ja. Nei" is at
        // 4.
        std::size_t pos;
        bool end;
    };
    // A stop ends a sentence when a word stands right before it and what follows is the end of the
    // text, a line feed, or blanks and then a capital, Ø included. A no-break space counts as a
    // blank. A digit, a lower-case letter or an opening quote after the gap does not qualify, nor
    // does either stop of a double one. Abbreviations are recognised in capitals and behind a
    // bracket.
    const Case cases[] = {
        {"Ja.", 2, true},          {"Ja.\nNei", 2, true},     {"Ja. Nei", 2, true},
        {"Ja.  \tNei", 2, true},   {"Ja.   ", 2, true},       {"Ja. nei", 2, false},
        {"Ja.nei", 2, false},      {"Ja., sa", 2, false},     {"Ja.. Nei", 2, false},
        {"Ja.. Nei", 3, false},    {".", 0, false},           {"Ja . Nei", 3, false},
        {"(osv. Nei", 4, false},   {"OSV. Nei", 3, false},    {"f.eks. Nei", 5, false},
        {"Ja.\xC2\xA0Nei", 2, true}, {"Ja. Øy", 2, true},     {"Ja. 8", 2, false},
        {"Ja.\r\nNei", 2, false},  {"«Ja. Nei", 4, true},     {"Ja. «Nei", 2, false},
    };
    for (const auto& c : cases) {
        std::string_view t = c.text;
        EXPECT_EQ(ts::is_sentence_end(t.data(), t.size(), c.pos), c.end) << c.text << " @" << c.pos;
    }
}

}  // namespace
