// The tidy step of texts in other languages: language resolution with the
// text identifier, Chinese script, custom words, fillers, stutters and
// white space; and the identifier itself on a few real texts.
#include <gtest/gtest.h>

#include "audio_toolkit/language_id.h"
#include "audio_toolkit/text.h"
#include "managers/transcription/tidy.h"

namespace test::transcription {
namespace {

using managers::transcription::LanguageSource;
using managers::transcription::tidy_transcript_text;
using Kind = LanguageSource::Kind;

// Answers a planted code and records every question.
class FakeIdentifier final : public audio_toolkit::text::LanguageIdentifier {
public:
    // Unset means the identifier could not settle on a language.
    std::optional<std::string> answer;
    // Mutable because identify() is const. Only the allowed codes are kept, one entry per call, so
    // the size is also the number of calls.
    mutable std::vector<std::vector<std::string>> asked;
    std::optional<std::string> identify(std::string_view, const std::vector<std::string>& allowed) const override {
        asked.push_back(allowed);
        return answer;
    }
};

// A language the user chose, which tidying takes as given without asking the identifier.
LanguageSource known(std::string code) { return {Kind::UserSelected, std::move(code)}; }
const LanguageSource kUnknown{Kind::Unknown, {}};

// The same words under different languages show which fillers are shared and which belong to one
// language: "um" goes in English and stays in Bokmål, while "hmm" goes in Bokmål too. A dropped
// filler takes its punctuation along and hands its capital to the next word only at a sentence
// start. A stutter needs three equal words with nothing between them; case is ignored and the
// first spelling stays, so "Nei NEI nei takk" gives "Nei takk", but two words, comma-separated
// words and digits are left alone.
TEST(Tidy, FillersStuttersAndWhiteSpace) {
    struct Case {
        const char* in;
        LanguageSource language;
        const char* out;
    } cases[] = {
        {"Uh, the meeting is at nine.", known("en"), "The meeting is at nine."},
        {"so um, we start", known("en"), "so we start"},
        {"so um, we start", known("nb"), "so um, we start"},
        {"so um, we start", {Kind::TranslatedToEnglish, {}}, "so we start"},
        {"det var bra hmm.", known("nb"), "det var bra"},
        {"det var bra hmmm", known("nb"), "det var bra hmmm"},
        {"Hmm, ja det går", known("nb"), "Ja det går"},
        {"Det går. Uhm, 3 ting", known("nb"), "Det går. 3 ting"},
        {"ok, Hmm, ja", known("nb"), "ok, ja"},  // not at a sentence start: no capital
        {"Uh uh, ja", known("nb"), "Ja"},  // the carry reaches across a second drop
        {"Хм, да", known("ru"), "Да"},
        {"Äh, also gut", known("de"), "Also gut"},
        {"Äh, also gut", known("de-AT"), "Also gut"},
        {"Äh, also gut", known("en"), "Äh, also gut"},
        {"euh, bon", known("fr"), "bon"},
        {"nei nei nei", known("nb"), "nei"},
        {"Nei NEI nei takk", known("nb"), "Nei takk"},
        {"nei nei", known("nb"), "nei nei"},
        {"ja, ja, ja", known("nb"), "ja, ja, ja"},
        {"1 1 1", known("nb"), "1 1 1"},
        {"to  ord\nog\u00a0mer ", known("nb"), "to ord og mer"},
    };
    // Shared by all the rows, so the check after the loop covers each of them.
    FakeIdentifier id;
    for (const Case& c : cases) {
        settings::AppSettings s;
        EXPECT_EQ(tidy_transcript_text(c.in, s, false, c.language, {}, id), c.out) << c.in;
    }
    EXPECT_TRUE(id.asked.empty()) << "a known language is never analysed";
}

// A custom list replaces the built-in one instead of adding to it, which is why "uh" survives in
// the first text.
TEST(Tidy, CustomFillerWords) {
    settings::AppSettings s;
    // The middle entry is not valid UTF-8. It must neither fail the call nor keep the entries
    // around it from working.
    s.custom_filler_words = std::vector<std::string>{"liksom", "\xff", "typ"};
    FakeIdentifier id;
    EXPECT_EQ(tidy_transcript_text("Liksom, det var typ. bra uh", s, false, kUnknown, {}, id), "Det var bra uh");
    // Set but empty differs from unset: unset falls back to the built-in fillers, empty turns
    // removal off. White space is still collapsed.
    s.custom_filler_words = std::vector<std::string>{};
    EXPECT_EQ(tidy_transcript_text("uh  det", s, false, kUnknown, {}, id), "uh det") << "an empty list removes nothing";
    EXPECT_TRUE(id.asked.empty()) << "custom fillers need no language";
}

// Identification is expected only when its answer can change the text: for the built-in fillers,
// which vary by language, or for script conversion, which applies to Chinese alone.
TEST(Tidy, WhenTheTextIdentifierRuns) {
    struct Case {
        const char* name;
        std::function<void(settings::AppSettings&)> change;
        bool asked;
    } cases[] = {
        {"built-in fillers", [](settings::AppSettings&) {}, true},
        {"removal off", [](settings::AppSettings& s) { s.filler_word_removal_enabled = false; }, false},
        {"custom fillers", [](settings::AppSettings& s) { s.custom_filler_words = std::vector<std::string>{}; }, false},
        {"removal off, script conversion",
         [](settings::AppSettings& s) {
             // With fillers off, the script setting is the only reason left to ask.
             s.filler_word_removal_enabled = false;
             s.chinese_script = settings::ChineseScript::Simplified;
         },
         true},
    };
    for (const Case& c : cases) {
        settings::AppSettings s;
        c.change(s);
        // A new identifier for each row, so the count below belongs to this row only.
        FakeIdentifier id;
        tidy_transcript_text("so um we start", s, false, kUnknown, {"en", "nb"}, id);
        // ASSERT rather than EXPECT, because the next line reads the first entry. The exact count
        // also catches a second call for the same text.
        ASSERT_EQ(id.asked.size(), c.asked ? 1u : 0u) << c.name;
        if (c.asked) { EXPECT_EQ(id.asked[0], (std::vector<std::string>{"en", "nb"})) << c.name; }
    }

    settings::AppSettings s;
    FakeIdentifier id;
    id.answer = "en";
    EXPECT_EQ(tidy_transcript_text("so um, we start", s, false, kUnknown, {}, id), "so we start")
        << "the detected language brings its extras";
    // Without an answer "uh" still goes, since it is in the base list, but "um" stays, since it
    // comes with English.
    id.answer.reset();
    EXPECT_EQ(tidy_transcript_text("so um, we start uh", s, false, kUnknown, {}, id), "so um, we start")
        << "unsettled: the base list only";
}

// The setting decides the target script and the language only decides whether to convert, so even
// "zh_Hans" text turns traditional. The code is matched by its whole first part, with "-" or "_"
// after it: "zhx" merely begins with the same letters and is left alone.
TEST(Tidy, ChineseScript) {
    const std::string simplified = "\u8fd9\u662f\u4e2d\u6587";    // 这是中文
    const std::string traditional = "\u9019\u662f\u4e2d\u6587";   // 這是中文
    struct Case {
        LanguageSource language;
        std::optional<std::string> detected;
        settings::ChineseScript script;
        std::string out;
    } cases[] = {
        {known("zh"), {}, settings::ChineseScript::TraditionalTw, traditional},
        {known("zh-TW"), {}, settings::ChineseScript::TraditionalTw, traditional},
        {known("zh_Hans"), {}, settings::ChineseScript::TraditionalHk, traditional},
        {known("yue"), {}, settings::ChineseScript::TraditionalTw, traditional},
        {known("zhx"), {}, settings::ChineseScript::TraditionalTw, simplified},
        {known("zh"), {}, settings::ChineseScript::AsTranscribed, simplified},
        {kUnknown, "zh", settings::ChineseScript::TraditionalTw, traditional},
        {kUnknown, {}, settings::ChineseScript::TraditionalTw, simplified},
    };
    for (const Case& c : cases) {
        settings::AppSettings s;
        s.chinese_script = c.script;
        FakeIdentifier id;
        // Only the kUnknown rows depend on this; with no detection the text stays as it was.
        id.answer = c.detected;
        EXPECT_EQ(tidy_transcript_text(simplified, s, false, c.language, {}, id), c.out) << c.language.debug();
    }
    // Letter case and the region after the hyphen do not matter.
    EXPECT_EQ(audio_toolkit::text::chinese_variant("YUE-HK"), chinese_script::LanguageKind::Cantonese);
    EXPECT_EQ(audio_toolkit::text::chinese_variant("ZH"), chinese_script::LanguageKind::Mandarin);
}

// The third argument says whether the engine already had the custom words. When true, the near
// match "kubernetis" is left as transcribed.
TEST(Tidy, CustomWordsRunUnlessTheEngineHadTheVocabulary) {
    settings::AppSettings s;
    s.custom_words = {"Kubernetes"};
    FakeIdentifier id;
    EXPECT_EQ(tidy_transcript_text("we run kubernetis", s, false, known("en"), {}, id), "we run Kubernetes");
    EXPECT_EQ(tidy_transcript_text("we run kubernetis", s, true, known("en"), {}, id), "we run kubernetis");
}

// Runs the real identifier. An empty allowed list means no restriction, and codes come back in the
// form the settings use, "nb" for Norwegian.
TEST(TextLanguageIdentifier, RealTexts) {
    const auto& cld2 = audio_toolkit::text::cld2_identifier();
    const std::string nb = "Vi skal ha et møte i morgen klokken ni for å snakke om budsjettet og planene for neste år.";
    const std::string en = "We are going to have a meeting tomorrow at nine to talk about the budget and next year.";
    const std::string zh = "我们明天上午九点开会，讨论预算和明年的计划。";
    EXPECT_EQ(cld2.identify(nb, {}), "nb");
    EXPECT_EQ(cld2.identify(en, {}), "en");
    EXPECT_EQ(cld2.identify(zh, {}), "zh");
    EXPECT_EQ(cld2.identify(nb, {"no", "en"}), "nb") << "the old code counts as Bokmål";
    // A language outside the list gives no answer, not the nearest allowed one; the unknown code
    // beside "nb" is tolerated.
    EXPECT_EQ(cld2.identify(en, {"nb", "xx-unknown"}), std::nullopt) << "English is not allowed";
    // A list with no usable code must not be treated like an empty one, which would have returned
    // "en" here.
    EXPECT_EQ(cld2.identify(en, {"!!", "#"}), std::nullopt) << "no known code: no detection";
    // Bytes that are not valid UTF-8 give no answer.
    EXPECT_EQ(cld2.identify("\xff\xfe", {}), std::nullopt);
}

}  // namespace
}  // namespace test::transcription
