// Keys that another action holds are refused, whichever key hook runs and
// whether or not that action is registered at the moment ("cancel" is only
// while a take records, the post-processing one only with post-processing
// on): the page gets the user's line, the settings keep both bindings.
#include <gtest/gtest.h>

#include "headless_program.h"
#include "platform/testing/eventually.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Conflict {
    const char* id;
    const char* keys;
    const char* nb;  // the page's line in Norwegian
    const char* en;  // and in English
};

// Against a fresh install's bindings: transcribe "ctrl_right", the
// post-processing one "option+shift+space", cancel "escape", and the
// meeting's mute "ctrl+shift+m".
const Conflict kConflicts[] = {
    {"transcribe_with_post_process", "escape", "tastene brukes allerede til avbryt.",
     "those keys are already used for cancel."},
    {"transcribe", "Escape", "tastene brukes allerede til avbryt.", "those keys are already used for cancel."},
    {"cancel", "ctrl_right", "tastene brukes allerede til diktering.", "those keys are already used for dictation."},
    {"transcribe", "option+shift+space", "tastene brukes allerede til diktering med etterbehandling.",
     "those keys are already used for dictation with post-processing."},
    {"transcribe", " Space+Shift+Option ", "tastene brukes allerede til diktering med etterbehandling.",
     "those keys are already used for dictation with post-processing."},
    {"transcribe", "ctrl+shift+m", "tastene brukes allerede til noe annet.", "those keys are already used for something else."},
};

Json bindings(test::PageSession& page) {
    auto r = page.call("get_app_settings");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["bindings"];
}

TEST(ShortcutConflicts, KeysAnotherActionHoldsAreRefusedUnderEitherKeyHookAndInEitherLanguage) {
    test::HeadlessProgram vokra;
    ASSERT_TRUE(vokra.wait_for_window()) << vokra.failure();
    auto page = vokra.open_page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(vokra.wait_settled(*page)) << vokra.failure();
    // What the page does on load.
    ASSERT_EQ(page->call("initialize_shortcuts").status, 200);
    const Json before = bindings(*page);
    ASSERT_EQ(before["cancel"]["current_binding"], "escape") << before.dump();
    ASSERT_EQ(before["transcribe"]["current_binding"], "ctrl_right") << before.dump();

    for (const char* hook : {"orvik_keys", "global_shortcut"}) {
        ASSERT_EQ(page->call_args("change_keyboard_implementation_setting", Json{{"implementation", hook}}).status, 200);
        for (const char* language : {"nb", "en"}) {
            ASSERT_EQ(page->call_args("change_app_language_setting", Json{{"language", language}}).status, 200);
            for (const auto& c : kConflicts) {
                auto r = page->call_args("change_binding", Json{{"id", c.id}, {"binding", c.keys}});
                const std::string where = std::string(hook) + " " + language + " " + c.id + " = " + c.keys;
                ASSERT_EQ(r.status, 200) << where << ": " << r.text;
                EXPECT_EQ(r.body, (Json{{"success", false}, {"binding", nullptr},
                                        {"error", std::string(language) == "nb" ? c.nb : c.en}}))
                    << where;
            }
            EXPECT_EQ(bindings(*page), before) << "nothing stored (" << hook << ", " << language << ")";
        }
    }
    // Keys nobody holds are taken.
    ASSERT_EQ(page->call_args("change_keyboard_implementation_setting", Json{{"implementation", "orvik_keys"}}).status, 200);
    auto r = page->call_args("change_binding", Json{{"id", "transcribe"}, {"binding", "ctrl+alt+k"}});
    EXPECT_NE(r.body.dump().find("\"current_binding\":\"ctrl+alt+k\""), std::string::npos) << r.text;
    // The store is written after the answer: read it once it holds the new key.
    Json stored;
    ASSERT_TRUE(platform::testing::eventually([&] {
        const auto file = platform::read_file(vokra.data_dir() / "settings_store.json");
        if (!file) return false;
        stored = Json::parse(*file, nullptr, false);
        return !stored.is_discarded() &&
               stored["settings"]["bindings"]["transcribe"]["current_binding"] == "ctrl+alt+k";
    })) << stored.dump();
    EXPECT_EQ(stored["settings"]["bindings"]["cancel"]["current_binding"], "escape");
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
