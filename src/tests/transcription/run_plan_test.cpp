// The run options of a recording (language, translation, vocabulary), where
// the transcript's language came from, and the clean-up options per kind of
// app.
#include "managers/transcription/app_kind.h"
#include "manager_fixture.h"

namespace test::transcription {
namespace {

using sorvi::app_context::AppKind;
using LS = LanguageSource::Kind;

TEST(RunPlan, TheLanguageToAskFor) {
    struct Case {
        const char* what;
        std::string selected;
        std::vector<std::string> spoken;
        std::vector<std::string> supported;
        bool detects;
        std::string want;
    };
    // Without detection the choice goes from the setting, to a supported language with the same
    // base, to English, to the first supported one. The result is spelt as the model lists it
    // ("en-US"), apart from Chinese, which is cut to "zh". A model that detects gets "auto" for a
    // language it lacks, where the third row falls back to English.
    const Case cases[] = {
        {"auto, no detection, one spoken language", "auto", {"nb"}, {"nb", "en"}, false, "nb"},
        {"no is nb by normalisation", "no", {}, {"nb", "en"}, false, "nb"},
        {"an unknown language falls back to English", "de", {}, {"en-US", "nb"}, false, "en-US"},
        {"a region is matched by its language", "nb-NO", {}, {"en", "nb"}, false, "nb"},
        {"a detecting model is asked to detect", "de", {"nb"}, {"en", "nb"}, true, "auto"},
        {"no English: the first, with Chinese as zh", "de", {}, {"zh-Hant", "ja"}, false, "zh"},
        {"no supported languages: the setting as it is", "de", {}, {}, false, "de"},
    };
    for (const Case& c : cases) {
        FakeModels models;
        models.add("m");
        models.edit("m", [&](ModelInfo& m) {
            m.supported_languages = c.supported;
            m.supports_language_detection = c.detects;
        });
        settings::AppSettings s;
        s.selected_language = c.selected;
        s.spoken_languages = c.spoken;
        EXPECT_EQ(resolve_language(s, models, "m"), c.want) << c.what;
    }
    settings::AppSettings s;
    s.selected_language = "sv";
    // A model id the list does not know gives nothing to check against, so the setting passes
    // through, as it does for an empty language list.
    EXPECT_EQ(resolve_language(s, FakeModels{}, "unknown"), "sv");
}

TEST(RunPlan, TheOptionsTheEngineGets) {
    struct Case {
        const char* what;
        std::vector<std::string> languages;
        std::string language;
        bool translate_setting, model_translates, vocabulary;
        RunOptions want;
    };
    RunOptions nb_with_terms;
    nb_with_terms.language = "nb";
    nb_with_terms.vocabulary = {"Oslo"};
    RunOptions en;
    en.language = "en";
    RunOptions translated;
    translated.task = taleverk::Task::Translate;
    translated.target_language = "en";
    translated.language = "nb";
    // Left at its defaults: no language is asked for. Three rows expect it, for "auto", for a
    // region that is not listed and for a model without languages.
    RunOptions detect;
    // The language must match the model's list exactly here: "en-US" is not reduced to "en", as
    // resolve_language() would have done earlier. Translation needs the setting, a model that can
    // do it and a language other than English; the second row has the first two and still gets a
    // plain run.
    const Case cases[] = {
        {"a language the model has", {"nb", "en"}, "nb", false, false, true, nb_with_terms},
        {"English is never translated", {"nb", "en"}, "en", true, true, false, en},
        {"translation when the model can", {"nb", "en"}, "nb", true, true, false, translated},
        {"no translation when it cannot", {"nb", "en"}, "en", true, false, false, en},
        {"auto asks for none", {"nb", "en"}, "auto", false, false, false, detect},
        {"a region the engine does not list exactly: none", {"nb", "en"}, "en-US", false, false, false, detect},
        {"a model without languages: none", {}, "nb", false, false, false, detect},
    };
    for (const Case& c : cases) {
        LoadedInfo info = whisper_info(c.languages);
        info.capabilities.supports_translate = c.model_translates;
        info.supports_vocabulary = c.vocabulary;
        settings::AppSettings s;
        s.translate_to_english = c.translate_setting;
        // Every row passes the same three spellings, but only a model that supports a vocabulary
        // gets them, and then as one trimmed "Oslo".
        const RunPlan plan = build_run_plan(info, s, c.language, {" Oslo ", "oslo", "OSLO"});
        EXPECT_EQ(plan.options, c.want) << c.what;
        EXPECT_EQ(plan.model_languages, c.languages) << c.what;
        EXPECT_EQ(plan.to_english, c.want.task == taleverk::Task::Translate) << c.what;
        // This is the language that was really put in the options, not the argument: for "en-US"
        // it is as empty as for "auto".
        EXPECT_EQ(plan.requested_language, c.want.language) << c.what;
    }
}

// Scores decide the order and ties keep the order of the input. Blank terms vanish, and "HUS" is
// the same term as "hus", so eight inputs give five terms.
TEST(RunPlan, TermsAreRankedByHowHardTheyAreToSpell) {
    // PowerPoint 4 + 3 + 1; "thorv blipp" 3 + 2; Ørsta and Bergen 1 each (in
    // their order); "hus" a known word, -3.
    EXPECT_EQ(rank_prompt_terms({"hus", "Ørsta", " thorv blipp", "PowerPoint", "", "Bergen", "HUS", "  "}),
              (std::vector<std::string>{"PowerPoint", "thorv blipp", "Ørsta", "Bergen", "hus"}));
    // Terms that differ only in case or outer spaces count as one, and the first spelling wins.
    EXPECT_EQ(rank_prompt_terms({" Oslo ", "oslo", "OSLO"}), (std::vector<std::string>{"Oslo"}));
    // b.c: 4 (".") + 3 ("c"); a1: 4 (a digit); xyz: 3.
    EXPECT_EQ(rank_prompt_terms({"xyz", "a1", "b.c"}), (std::vector<std::string>{"b.c", "a1", "xyz"}));
}

TEST(RunPlan, PromptTermsCap) {
    struct Case {
        std::optional<std::string> value;
        std::size_t kept;
    };
    // Five terms go in, so 5 means that nothing was cut. A sign alone, a negative number, trailing
    // letters, an empty value and a number too large to hold all act like an unset variable and do
    // not become 0. A plain "0" is valid and removes every term; 7 is valid too but there are only
    // five to keep.
    const Case cases[] = {{std::nullopt, 5}, {"0", 0},  {"+3", 3},  {" 2 ", 2}, {"-1", 5},
                          {"+", 5},          {"", 5},   {"3x", 5},  {"99999999999999999999999", 5}, {"7", 5}};
    LoadedInfo info = whisper_info();
    info.supports_vocabulary = true;
    for (const Case& c : cases) {
        ScopedEnv env("SORVI_PROMPT_TERMS", c.value);
        const RunPlan plan = build_run_plan(info, {}, "nb", {"a", "b", "c", "d", "e"});
        EXPECT_EQ(plan.options.vocabulary.size(), c.kept) << c.value.value_or("unset");
    }
}

TEST(LanguageSources, WhereTheLanguageCameFrom) {
    struct Case {
        bool translate;
        std::vector<std::string> model;
        std::optional<std::string> chosen;
        std::string ran_with;
        std::optional<std::string> reported;
        LanguageSource want;
        const char* debug;
    };
    // The rows follow the order of precedence. Translation wins over everything, then a model with
    // one language, which names that language even if the engine reported "en". After that comes
    // the user's choice: "no" run as "nb" still counts as selected and keeps the user's spelling,
    // but "de" run as "en-US" is a limit of the model, and the source carries "de", not what was
    // run. With no choice the reported language is used, and a report of "auto" is no language at
    // all, so the source is unknown.
    const Case cases[] = {
        {true, {"nb", "en"}, "nb", "nb", "nb", {LS::TranslatedToEnglish, {}}, "TranslatedToEnglish"},
        {false, {"nb"}, "auto", "auto", "en", {LS::ModelConstrained, "nb"}, "ModelConstrained(\"nb\")"},
        {false, {"nb", "en"}, std::nullopt, "auto", std::nullopt, {LS::Unknown, {}}, "Unknown"},
        {false, {"nb", "en"}, "", "auto", "auto", {LS::Unknown, {}}, "Unknown"},
        {false, {"nb", "en"}, "auto", "auto", "sv", {LS::ModelDetected, "sv"}, "ModelDetected(\"sv\")"},
        {false, {"nb", "en"}, "no", "nb", "nb", {LS::UserSelected, "no"}, "UserSelected(\"no\")"},
        {false, {"nb", "en"}, "nb", "auto", "nb", {LS::ModelConstrained, "nb"}, "ModelConstrained(\"nb\")"},
        {false, {"nb", "en"}, "de", "en-US", "en", {LS::ModelConstrained, "de"}, "ModelConstrained(\"de\")"},
    };
    for (const Case& c : cases) {
        const auto got = language_source(c.translate, c.model, c.chosen, c.ran_with, c.reported);
        EXPECT_EQ(got, c.want) << c.debug;
        // The text form is compared as well, with the quotes around the language and no brackets
        // when there is none.
        EXPECT_EQ(got.debug(), c.debug);
    }
}

TEST(CleanOptionsPerApp, RowsLayoutAndBytes) {
    using namespace sorvi::text_settings;
    struct Case {
        const char* what;
        AppKind kind;
        std::function<void(TextSettings&)> change;
        CleanOptions want;
    };
    // Starts from what untouched settings give, with these two switches on, so that a row lists
    // only its differences.
    auto opts = [](std::function<void(CleanOptions&)> f) {
        CleanOptions o;
        o.group_four_digits = 1;
        o.small_numbers_as_words = 1;
        f(o);
        return o;
    };
    // The layout kind is 1 for e-mail, 2 for messages, 3 for documents and 4 for the rest. E-mail
    // with its layout off also falls to 4, while unset means on. Work chat with its layout on gets
    // the layout but keeps kind 4.
    const Case cases[] = {
        {"documents", AppKind::dokument, [](TextSettings&) {}, opts([](CleanOptions& o) {
             o.message_layout = 1;
             o.layout_kind = 3;
         })},
        {"terminal rows never take words for numbers", AppKind::ki_og_terminal, [](TextSettings&) {},
         opts([](CleanOptions& o) { o.small_numbers_as_words = 0; })},
        {"messages take the chat row's unset fields", AppKind::meldinger,
         [](TextSettings& t) { t.per_category.chat.style = TextStyle::HeltUformell; },
         opts([](CleanOptions& o) {
             o.style = 2;
             o.layout_kind = 2;
         })},
        {"work chat with its layout on", AppKind::jobbchat, [](TextSettings& t) { t.message_layout.jobbchat = true; },
         opts([](CleanOptions& o) {
             o.message_layout = 1;
             o.layout_kind = 4;
         })},
        {"e-mail with its layout off", AppKind::epost, [](TextSettings& t) { t.message_layout.epost = false; },
         opts([](CleanOptions& o) { o.layout_kind = 4; })},
        {"e-mail with its layout unset", AppKind::epost, [](TextSettings&) {}, opts([](CleanOptions& o) {
             o.message_layout = 1;
             o.layout_kind = 1;
         })},
        {"every format byte", AppKind::annet,
         [](TextSettings& t) {
             t.skriftform = Skriftform::Nynorsk;
             t.bokmalsform = Bokmalsform::SomDuSnakker;
             t.format = {PercentFormat::Word, MoneyFormat::KrBefore, TimeFormat::Colon, PhoneFormat::ThreeTwoThree,
                         false, false, true, true};
             // The category row sets a level but no style. So L4 beats the default L1 and comes
             // out as 3, counted from zero, while the style falls back to the default Formell,
             // which is 0.
             t.default_level = TextLevel::L1;
             t.default_style = TextStyle::Formell;
             t.per_category.annet.level = TextLevel::L4;
         },
         [] {
             // Built from a bare CleanOptions and not with opts, since this row switches off the
             // two flags that opts turns on.
             CleanOptions o;
             o.nynorsk = o.percent_as_word = o.time_colon = o.phone_three_two_three = 1;
             o.forget_command = o.chat_lowercase = 1;
             o.money_style = 2;
             o.spoken_bokmal_forms = 1;
             o.style = 0;
             o.level = 3;
             o.message_layout = 1;
             o.layout_kind = 4;
             return o;
         }()},
    };
    // Compares field by field as numbers, which also makes a mismatch readable. A field added to
    // CleanOptions is not checked until it is listed here.
    auto bytes = [](const CleanOptions& o) {
        return std::vector<int>{o.nynorsk, o.percent_as_word, o.time_colon, o.phone_three_two_three, o.group_four_digits,
                                o.small_numbers_as_words, o.forget_command, o.chat_lowercase, o.message_layout,
                                o.money_style, o.spoken_bokmal_forms, o.style, o.level, o.layout_kind};
    };
    for (const Case& c : cases) {
        TextSettings t;
        c.change(t);
        EXPECT_EQ(bytes(clean_options_for(t, c.kind)), bytes(c.want)) << c.what;
    }
    // helt_uformell is style 2 for every kind.
    for (AppKind k : sorvi::app_context::kAllKinds) {
        // No category row is set, so the default style has to reach each kind, including those
        // that read another kind's row.
        TextSettings t;
        t.default_style = TextStyle::HeltUformell;
        EXPECT_EQ(clean_options_for(t, k).style, 2) << sorvi::app_context::name(k);
    }
}

TEST_F(ManagerTest, CleanOptionsBeforeAndAfterTheSettingsLoad) {
    record_app_kind(AppKind::annet);
    // A host with nothing filled in stands for the time before the settings are there. The
    // clean-up must still get usable options: level 2, style 1 and layout kind 4 for the kind
    // "annet".
    TranscriptionHost none;
    const CleanOptions before = TextCleanupOptions::from_current_settings(none);
    EXPECT_EQ(before.level, 2);
    EXPECT_EQ(before.style, 1);
    EXPECT_EQ(before.group_four_digits, 1);
    EXPECT_EQ(before.small_numbers_as_words, 1);
    EXPECT_EQ(before.message_layout, 1);
    EXPECT_EQ(before.layout_kind, 4);
    EXPECT_EQ(before.nynorsk + before.percent_as_word + before.time_colon + before.money_style, 0);
    record_app_kind(AppKind::ki_og_terminal);
    // With no settings to read, the terminal's own rule is not applied and small numbers still
    // become words. The same kind gives 0 below, once the manager has its settings.
    EXPECT_EQ(TextCleanupOptions::from_current_settings(none).small_numbers_as_words, 1) << "all rows unset";
    set([](settings::AppSettings& s) { s.sorvi.text.skriftform = sorvi::text_settings::Skriftform::Nynorsk; });
    // The manager is made after the settings are changed, and its host is what lets the options
    // see Nynorsk.
    make();
    EXPECT_EQ(TextCleanupOptions::from_current_settings(manager->host()).nynorsk, 1);
    EXPECT_EQ(TextCleanupOptions::from_current_settings(manager->host()).small_numbers_as_words, 0);
    // The recorded kind outlives a single call, as the checks above rely on. Clearing it gives
    // "annet", not the last kind recorded.
    record_app_kind(std::nullopt);
    EXPECT_EQ(current_app_kind(), AppKind::annet);
}

}  // namespace
}  // namespace test::transcription
