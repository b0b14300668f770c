/*
 * Checks how the latency enumerations pass between C++ values and JSON text. Line holds one
 * optional member per enumeration, and the record table ties each to its JSON name, so a single
 * read or write exercises them together. One test reads a full line, writes it and reads it again;
 * the other feeds refused texts and compares category and message.
 */
#include "sorvi/latency/latency_enums.h"

#include <gtest/gtest.h>

namespace sj = strict_json;
using namespace sorvi::latency;

namespace {

// A slice of a latency record line, enough to read each enumeration field.
struct Line {
    std::optional<LatencyOutcome> outcome;
    std::optional<PasteOutcome> paste_outcome;
    std::optional<PolishOutcome> polish_outcome;
    std::optional<DictationMode> mode;
    std::optional<LockMethod> lock_method;
    std::optional<TailKind> tail_kind;
    std::optional<LatencyLanguage> language;
    std::optional<TextLevel> level;
    std::optional<TextStyle> style;
    std::optional<AppCategory> app_category;
    bool operator==(const Line&) const = default;
};

// Shortens the table below. The adapter it names reads a JSON null as an empty optional, as
// tail_kind shows.
template <class E>
using F = LatencyField<E>;

STRICT_JSON_RECORD(Line, sj::field<F<LatencyOutcome>>("outcome", &R::outcome),
                   sj::field<F<PasteOutcome>>("paste_outcome", &R::paste_outcome),
                   sj::field<F<PolishOutcome>>("polish_outcome", &R::polish_outcome),
                   sj::field<F<DictationMode>>("mode", &R::mode),
                   sj::field<F<LockMethod>>("lock_method", &R::lock_method),
                   sj::field<F<TailKind>>("tail_kind", &R::tail_kind),
                   sj::field<F<LatencyLanguage>>("language", &R::language),
                   sj::field<F<TextLevel>>("level", &R::level), sj::field<F<TextStyle>>("style", &R::style),
                   sj::field<F<AppCategory>>("app_category", &R::app_category))

TEST(LatencyEnums, ReadsNamesAndNull) {
    // The adjacent literals join into one object. Its member "extra" is unknown to Line and is
    // skipped.
    const char* text =
        R"({"outcome":"cancelled","paste_outcome":"focus_fallback","polish_outcome":"unavailable",)"
        R"("mode":"handsfree","lock_method":"fn_space","tail_kind":null,"language":"nn","level":"l4",)"
        R"("style":"helt_uformell","app_category":"chat","extra":1})";
    auto r = sj::read_text<Line>(text);
    ASSERT_TRUE(r) << r.error().message;
    const Line want{LatencyOutcome::Cancelled, PasteOutcome::FocusFallback, PolishOutcome::Unavailable,
                    DictationMode::Handsfree,  LockMethod::FnSpace,         std::nullopt,
                    LatencyLanguage::Nn,       TextLevel::L4,               TextStyle::HeltUformell,
                    AppCategory::Chat};
    EXPECT_EQ(*r, want);
    // Pins the number as well as the name: Cancelled comes fifth in the list of names, counted
    // from 0, so reordering the enumerators fails here.
    EXPECT_EQ(int(*r->outcome), 4);
    // The empty tail_kind has to survive the round trip too.
    auto back = sj::read_text<Line>(sj::to_text(want));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, want);
    // A missing member reads the same as null.
    EXPECT_EQ(sj::read_text<Line>("{}").value(), Line{});
}

TEST(LatencyEnums, RefusesOtherForms) {
    struct Case {
        const char* text;
        const char* error;
        // Most rows are well-formed JSON with a wrong value, so only the cut-off text has to name
        // another category.
        sj::Category category = sj::Category::Data;
    };
    // Names match exactly, with case and underscores. The messages are compared word for word: two
    // choices are joined with "or", three or more follow "one of".
    const Case cases[] = {
        {R"({"outcome":"Cancelled"})",
         "unknown variant `Cancelled`, expected one of `typed`, `empty`, `silent`, `failed`, `cancelled`, "
         "`abandoned`"},
        {R"({"tail_kind":1})", "invalid type: integer `1`, expected a string"},
        {R"({"language":"nb"})", "unknown variant `nb`, expected one of `no`, `nn`, `en`"},
        {R"({"mode":"hands_free"})", "unknown variant `hands_free`, expected `ptt` or `handsfree`"},
        {R"({"mode":{"ptt":null}})", "invalid type: map, expected a string"},
        {R"({"app_category":"meldinger"})",
         "unknown variant `meldinger`, expected one of `ki_og_terminal`, `epost`, `chat`, `dokument`, `annet`"},
        {R"({"outcome": )", nullptr, sj::Category::Eof},
    };
    for (const auto& c : cases) {
        auto r = sj::read_text<Line>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().category, c.category) << c.text;
        // A null error means that only the category is checked, as for the cut-off text.
        if (c.error) {
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

}  // namespace
