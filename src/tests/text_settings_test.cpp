/*
 * Checks how text settings are read from JSON, how a row's level, style and number words are
 * resolved, and how the four style choices are written and read back. Most tests walk a table of
 * inputs and expected outcomes, with the JSON going through the strict reader. Results are largely
 * compared as whole values, so an unintended change in a neighbouring field fails as well. The
 * tests share no state.
 */
#include "sorvi/text_settings/text_settings.h"

#include "json/strict.h"

#include <gtest/gtest.h>

namespace sj = strict_json;
using namespace sorvi::text_settings;

namespace {

sj::Result<TextSettings> read(const char* text) { return sj::read_text<TextSettings>(text); }

// Each case starts from default settings and applies change to them, so an empty change says that
// the text must read as plain defaults.
TEST(TextSettings, DefaultsAndLenientReads) {
    // The default for the ki_og_terminal row: level and style unset, small numbers as words turned
    // off.
    const CategoryOverride code_safe{std::nullopt, std::nullopt, false};
    struct Case {
        const char* text;
        void (*change)(TextSettings&);
    };
    // A row that is given replaces its default row and isn't merged with it: "ki_og_terminal":{}
    // loses the built-in false, hence the reset. Unknown keys are skipped whatever their value, as
    // "Chat" and "Epost":7 show, since names are matched with their case. The message_layout case
    // likewise changes nothing.
    const Case cases[] = {
        {"{}", [](TextSettings&) {}},
        {R"({"per_category":{}})", [](TextSettings&) {}},
        {R"({"per_category":{"ki_og_terminal":{}}})",
         [](TextSettings& t) { t.per_category.ki_og_terminal.small_numbers_as_words.reset(); }},
        {R"({"per_category":{"Chat":{"style":"formell"},"Epost":7}})", [](TextSettings&) {}},
        {R"({"format":{"money":"kr_before"}})", [](TextSettings& t) { t.format.money = MoneyFormat::KrBefore; }},
        {R"({"default_level":"l4","per_category":{"annet":{"level":"l4"}}})",
         [](TextSettings& t) {
             t.default_level = TextLevel::L4;
             t.per_category.annet.level = TextLevel::L4;
         }},
        {R"({"message_layout":{"ki_og_terminal":true,"chat":false}})", [](TextSettings&) {}},
        {R"({"default_style":"helt_uformell","per_category":{"epost":{"style":"helt_uformell"}}})",
         [](TextSettings& t) {
             t.default_style = TextStyle::HeltUformell;
             t.per_category.epost.style = TextStyle::HeltUformell;
         }},
    };
    for (const auto& c : cases) {
        TextSettings want;
        c.change(want);
        auto r = read(c.text);
        // Stops the test before a failed result is dereferenced below.
        ASSERT_TRUE(r) << c.text << ": " << r.error().message;
        EXPECT_EQ(*r, want) << c.text;
    }
    // The loop builds its expected values from the same defaults and so can't notice a changed
    // one; this checks the row against fixed values.
    EXPECT_EQ(TextSettings{}.per_category.ki_og_terminal, code_safe);
}

// A choice that has a default may be left out, but an explicit null is an error, as is an unknown
// word.
TEST(TextSettings, RequiredChoicesRefuseNull) {
    struct Case {
        const char* text;
        // The exact message, or nullptr where the text must be accepted.
        const char* error;
    };
    // Words must match exactly: "colon " with its trailing space and "Formell" with a capital are
    // both refused. The wording depends on the number of variants, "expected `a` or `b`" for two
    // and "expected one of" for more. An override written as an array may not have more elements
    // than the struct has fields, so four are too many.
    const Case cases[] = {
        {R"({"default_level":null})", "invalid type: null, expected string or map"},
        {R"({"default_style":null})", "invalid type: null, expected string or map"},
        {R"({"skriftform":"riksmal"})", "unknown variant `riksmal`, expected `bokmal` or `nynorsk`"},
        {R"({"bokmalsform":null})", "invalid type: null, expected string or map"},
        {R"({"format":{"percent":null}})", "invalid type: null, expected string or map"},
        {R"({"format":{"money":"nok"}})", "unknown variant `nok`, expected one of `kroner`, `kr_after`, `kr_before`"},
        {R"({"format":{"time":"colon ","phone":"pairs"}})", "unknown variant `colon `, expected `dot` or `colon`"},
        {R"({"format":{"phone":"three-two-three"}})",
         "unknown variant `three-two-three`, expected `pairs` or `three_two_three`"},
        {R"({"format":{"group_four_digits":null}})", "invalid type: null, expected a boolean"},
        {R"({"per_category":{"chat":{"level":"l5"}}})",
         "unknown variant `l5`, expected one of `l1`, `l2`, `l3`, `l4`"},
        {R"({"per_category":{"chat":{"style":"Formell"}}})",
         "unknown variant `Formell`, expected one of `formell`, `noytral`, `uformell`, `helt_uformell`"},
        {R"({"per_category":{"chat":[null,null,null,null]}})", "invalid length 4, expected fewer elements in array"},
        {R"({"per_category":null})", "invalid type: null, expected struct CategoryOverrides"},
        {R"({"per_category":{"epost":1}})", "invalid type: integer `1`, expected struct CategoryOverride"},
        {R"({"format":[]  ,"message_layout":"on"})", "invalid type: string \"on\", expected struct LayoutOverrides"},
        {R"({"format":"x"})", "invalid type: string \"x\", expected struct FormatOptions"},
        {"[]  ", nullptr},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        // Only the "[]" row gets here: an empty array is accepted in place of the struct. The same
        // goes for "format":[] above, where the error is about message_layout instead.
        if (!c.error) {
            EXPECT_TRUE(r) << c.text;
            continue;
        }
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    // Unlike the empty array, a plain value at the top level is refused, and the message names the
    // struct.
    auto not_object = read("true");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message, "invalid type: boolean `true`, expected struct TextSettings");
}

// For meldinger and jobbchat, each field that is unset in the row is taken from the chat row and
// then from the general settings. The other kinds skip the chat step.
TEST(TextSettings, RowResolutionFallsBackThroughChat) {
    struct Case {
        const char* text;
        AppKind row;
        // In the order level, style, small numbers as words.
        ResolvedRow want;
    };
    // With chat set to l1 and small numbers off, jobbchat gets L1 and false from chat but Noytral
    // from the default style, while epost keeps L3, Noytral and true. For ki_og_terminal "{}"
    // gives false because its own default row says so. The dokument case sets nothing in a row, so
    // its false comes from format and its L2 from default_level.
    const Case cases[] = {
        {R"({"per_category":{"chat":{"style":"formell"}}})", AppKind::meldinger,
         {TextLevel::L3, TextStyle::Formell, true}},
        {R"({"per_category":{"chat":{"style":"formell"}}})", AppKind::jobbchat,
         {TextLevel::L3, TextStyle::Formell, true}},
        {R"({"per_category":{"chat":{"style":"formell"},"meldinger":{"style":"uformell"}}})", AppKind::meldinger,
         {TextLevel::L3, TextStyle::Uformell, true}},
        {R"({"default_style":"uformell"})", AppKind::meldinger, {TextLevel::L3, TextStyle::Uformell, true}},
        // The chat row is no fallback for the other kinds.
        {R"({"per_category":{"chat":{"level":"l1","small_numbers_as_words":false}}})", AppKind::epost,
         {TextLevel::L3, TextStyle::Noytral, true}},
        {R"({"per_category":{"chat":{"level":"l1","small_numbers_as_words":false}}})", AppKind::jobbchat,
         {TextLevel::L1, TextStyle::Noytral, false}},
        {"{}", AppKind::ki_og_terminal, {TextLevel::L3, TextStyle::Noytral, false}},
        {R"({"format":{"small_numbers_as_words":false},"default_level":"l2"})", AppKind::dokument,
         {TextLevel::L2, TextStyle::Noytral, false}},
    };
    for (const auto& c : cases) {
        auto t = read(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(resolve_row(*t, c.row), c.want) << c.text << " row " << int(c.row);
    }
}

TEST(TextSettings, MessageLayoutPerKind) {
    TextSettings t;
    // What each kind gets while message_layout has no setting for it.
    const std::pair<AppKind, bool> defaults[] = {{AppKind::ki_og_terminal, false}, {AppKind::epost, true},
                                                {AppKind::dokument, true},      {AppKind::annet, true},
                                                {AppKind::meldinger, false},    {AppKind::jobbchat, false}};
    for (const auto& [row, on] : defaults) EXPECT_EQ(message_layout_on(t, row), on) << int(row);
    // One override turns a kind on and the other turns one off, so both directions are covered.
    t.message_layout.meldinger = true;
    t.message_layout.epost = false;
    EXPECT_TRUE(message_layout_on(t, AppKind::meldinger));
    EXPECT_FALSE(message_layout_on(t, AppKind::epost));
    // Turning meldinger on doesn't carry over to jobbchat.
    EXPECT_FALSE(message_layout_on(t, AppKind::jobbchat));
}

TEST(SlikSkriverDu, FillsRowsAndReadsThemBack) {
    TextSettings t;
    // Filled in beforehand with values unlike the choices below, so that a write to the chat row
    // or to a level would show.
    t.per_category.chat = {TextLevel::L1, TextStyle::Formell, true};
    t.per_category.dokument.level = TextLevel::L2;
    // In the order meldinger, jobbchat, epost, ki_og_andre.
    const SlikSkriverDu choices{TextStyle::HeltUformell, TextStyle::Uformell, TextStyle::Formell,
                                TextStyle::Noytral};
    ASSERT_TRUE(set_slik_skriver_du(t, choices));
    EXPECT_TRUE(t.slik_skriver_du_valgt);
    EXPECT_EQ(t.per_category.meldinger.style, TextStyle::HeltUformell);
    EXPECT_EQ(t.per_category.jobbchat.style, TextStyle::Uformell);
    EXPECT_EQ(t.per_category.epost.style, TextStyle::Formell);
    // The fourth choice fills three rows at once.
    for (const auto* row : {&t.per_category.ki_og_terminal, &t.per_category.dokument, &t.per_category.annet})
        EXPECT_EQ(row->style, TextStyle::Noytral);
    // Other fields and the chat row stay.
    EXPECT_EQ(t.per_category.chat, (CategoryOverride{TextLevel::L1, TextStyle::Formell, true}));
    EXPECT_EQ(t.per_category.dokument.level, TextLevel::L2);
    EXPECT_EQ(t.per_category.ki_og_terminal.small_numbers_as_words, false);
    // Reading back gives the same four values, so the shared choice survives being spread over its
    // three rows.
    EXPECT_EQ(get_slik_skriver_du(t), choices);
}

TEST(SlikSkriverDu, HeltUformellOnlyForMeldinger) {
    // Each case puts helt_uformell in one place where it isn't allowed; the text beside it is the
    // field the error must name.
    const std::pair<SlikSkriverDu, const char*> cases[] = {
        {{TextStyle::Noytral, TextStyle::HeltUformell, TextStyle::Noytral, TextStyle::Noytral}, "jobbchat"},
        {{TextStyle::Noytral, TextStyle::Noytral, TextStyle::HeltUformell, TextStyle::Noytral}, "epost"},
        {{TextStyle::Noytral, TextStyle::Noytral, TextStyle::Noytral, TextStyle::HeltUformell}, "ki_og_andre"},
    };
    for (const auto& [choices, field] : cases) {
        TextSettings t;
        auto r = set_slik_skriver_du(t, choices);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("helt_uformell is only for meldinger, not ") + field);
        // A refused set leaves the settings as they were, with none of the valid choices written.
        EXPECT_EQ(t, TextSettings{});
    }
}

TEST(SlikSkriverDu, AllFourChoicesAreRequired) {
    // Leaves out ki_og_andre; unlike the fields of TextSettings, these have no default to fall
    // back on.
    auto r = sj::read_text<SlikSkriverDu>(R"({"meldinger":"noytral","jobbchat":"formell","epost":"uformell"})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing field `ki_og_andre`");
    // A variant may also be written as a map with null as its value: {"helt_uformell":null} reads
    // the same as the plain string.
    auto ok = sj::read_text<SlikSkriverDu>(
        R"({"meldinger":{"helt_uformell":null},"jobbchat":"formell","epost":"uformell","ki_og_andre":"noytral"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->meldinger, TextStyle::HeltUformell);
}

}  // namespace
