// The local pass over cloud transcripts: light and full, the line handling,
// the alternative text, and a failing rule that leaves the server's text.
#include <gtest/gtest.h>

#include <stdexcept>

#include "managers/transcription/run_plan.h"
#include "platform/testing/log_capture.h"
#include "sorvi/text/cloud_pass.h"
#include "sorvi/text_settings/message_style.h"
#include "sorvi_text/spoken_symbols.h"
#include "sorvi_text/unicode.h"

using namespace sorvi::text;

namespace {

// Each test starts with an engine whose dictionary is empty, so changes in the text come from the
// clean-up options and the style, not from word entries. The expected texts are built with the
// same engine and settings as the context holds, so the tests pin which steps run and in what
// order rather than fixed wording.
struct CloudPass : ::testing::Test {
    platform::testing::LogCapture logs;
    CloudPassContext ctx;
    std::shared_ptr<const sorvi_text::pipeline::Pipeline> engine =
        std::make_shared<const sorvi_text::pipeline::Pipeline>(
            sorvi_text::pipeline::Pipeline::from_dictionary(sorvi_text::dict::Dictionary(std::vector<sorvi_text::dict::DictEntry>{})));
    void SetUp() override {
        ctx.engine = engine;
        ctx.text_settings = managers::transcription::builtin_text_settings();
        // The options are derived from the settings, so the settings have to be in place first.
        ctx.options = managers::transcription::clean_options_for(ctx.text_settings, ctx.app_kind);
    }
    // Cleans one line without the style step; a test that expects finished text must join the
    // lines and apply the style itself.
    std::string processed(const std::string& line) const { return engine->process(line, {}, ctx.options).text; }
};

TEST_F(CloudPass, TheLightPassIsTheSpokenSymbolStepAndTheStyleOnly) {
    const std::string text = "eh tre prikk prikk prikk";
    auto out = etter_sky_guarded({text, std::nullopt, 0}, ctx);
    EXPECT_EQ(out.received, text);
    EXPECT_FALSE(out.counters);
    EXPECT_EQ(out.text, sorvi::text_settings::apply_for_app_kind(
                            ctx.text_settings, ctx.app_kind,
                            sorvi_text::commands::apply_spoken_symbols(*engine, text, std::nullopt, ctx.options)));
    // Without this check the comparison above would also hold if the full clean-up ran and
    // happened to give the same text.
    EXPECT_NE(out.text, processed(text));
    // The light pass always works on the text; the alternative is what was received.
    out = etter_sky_guarded({text, std::string("annen tekst"), 3}, ctx);
    EXPECT_EQ(out.received, "annen tekst");
    EXPECT_EQ(out.text.find("annen"), std::string::npos);
}

TEST_F(CloudPass, TheFullPassCleansLineByLineAndKeepsOneEmptyLine) {
    // Five line breaks make four empty lines between the sentences; one of them is left, hence the
    // two breaks in the expected text. The style is applied once, to the joined lines.
    auto out = etter_sky_guarded({"hei der\n\n\n\n\nha det bra", std::nullopt, 1}, ctx);
    ASSERT_TRUE(out.counters);
    EXPECT_EQ(out.text, sorvi::text_settings::apply_for_app_kind(ctx.text_settings, ctx.app_kind,
                                                                 processed("hei der") + "\n\n" + processed("ha det bra")));
    // A line the clean-up leaves blank is dropped.
    ASSERT_TRUE(sorvi_text::trim(processed("eh")).empty()) << processed("eh");
    // The dropped line takes its line break with it, so one break is left here and not an empty
    // line.
    out = etter_sky_guarded({"hei der\n eh \nha det bra", std::nullopt, 1}, ctx);
    EXPECT_EQ(out.text, sorvi::text_settings::apply_for_app_kind(ctx.text_settings, ctx.app_kind,
                                                                 processed("hei der") + "\n" + processed("ha det bra")));
    // The alternative is cleaned instead of the text.
    out = etter_sky_guarded({"feil tekst", std::string("riktig tekst"), 1}, ctx);
    EXPECT_EQ(out.received, "riktig tekst");
    // The first letter is left out of the search because the style may make it a capital.
    EXPECT_NE(out.text.find("iktig"), std::string::npos);
    EXPECT_EQ(out.text.find("feil"), std::string::npos);
}

TEST_F(CloudPass, AFailingRuleTypesTheServersText) {
    ctx.polish = [](std::string, const sorvi_text::pipeline::CleanOptions&, sorvi::app_context::AppKind) -> std::string {
        throw std::runtime_error("a rule met a text it cannot handle");
    };
    auto out = etter_sky_guarded({"server text", std::nullopt, 1}, ctx);
    EXPECT_EQ(out.text, "server text");
    // A full pass was asked for, yet no counters come back, since the clean-up did not finish.
    EXPECT_FALSE(out.counters);
    EXPECT_TRUE(logs.has("sky: etter_horsel panicked; the server's text is typed"));
    int polished = 0;
    ctx.polish = [&](std::string t, const sorvi_text::pipeline::CleanOptions&, sorvi::app_context::AppKind) {
        ++polished;
        return t;
    };
    (void)etter_sky_guarded({"\n\n", std::nullopt, 1}, ctx);
    EXPECT_EQ(polished, 0);  // nothing to polish
}

}  // namespace
