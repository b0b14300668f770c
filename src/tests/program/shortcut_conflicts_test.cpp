// Keys that another action holds are refused, whichever key hook runs and
// whether or not that action is registered at the moment ("cancel" is only
// while a take records, the post-processing one only with post-processing
// on): the page gets the user's line, the settings keep both bindings.
#include <gtest/gtest.h>

#include <functional>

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
    {"transcribe", "ctrl+shift+m", "tastene brukes allerede til å dempe deg selv i et møte.",
     "those keys are already used for muting yourself in a meeting."},
};

Json bindings(test::PageSession& page) {
    auto r = page.call("get_app_settings");
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body["bindings"];
}

// The main window's page once it has loaded (and set the shortcuts up, as
// the page does); none when it could not.
std::unique_ptr<test::PageSession> loaded_page(test::HeadlessProgram& vokra) {
    if (!vokra.wait_for_window()) {
        ADD_FAILURE() << vokra.failure();
        return nullptr;
    }
    auto page = vokra.open_page();
    if (!page || !vokra.wait_settled(*page) || page->call("initialize_shortcuts").status != 200) {
        ADD_FAILURE() << vokra.failure();
        return nullptr;
    }
    return page;
}

// Calls `each` under either key hook in either language; the stored
// bindings stay as they were throughout.
void under_each_hook_and_language(test::PageSession& page,
                                  const std::function<void(const std::string& hook, const std::string& language)>& each) {
    const Json before = bindings(page);
    for (const char* hook : {"orvik_keys", "global_shortcut"}) {
        ASSERT_EQ(page.call_args("change_keyboard_implementation_setting", Json{{"implementation", hook}}).status, 200);
        for (const char* language : {"nb", "en"}) {
            ASSERT_EQ(page.call_args("change_app_language_setting", Json{{"language", language}}).status, 200);
            each(hook, language);
            EXPECT_EQ(bindings(page), before) << "nothing stored (" << hook << ", " << language << ")";
        }
    }
}

TEST(ShortcutConflicts, KeysAnotherActionHoldsAreRefusedUnderEitherKeyHookAndInEitherLanguage) {
    test::HeadlessProgram vokra;
    auto page = loaded_page(vokra);
    ASSERT_TRUE(page);
    const Json before = bindings(*page);
    ASSERT_EQ(before["cancel"]["current_binding"], "escape") << before.dump();
    ASSERT_EQ(before["transcribe"]["current_binding"], "ctrl_right") << before.dump();

    under_each_hook_and_language(*page, [&](const std::string& hook, const std::string& language) {
        for (const auto& c : kConflicts) {
            auto r = page->call_args("change_binding", Json{{"id", c.id}, {"binding", c.keys}});
            const std::string where = hook + " " + language + " " + c.id + " = " + c.keys;
            ASSERT_EQ(r.status, 200) << where << ": " << r.text;
            EXPECT_EQ(r.body,
                      (Json{{"success", false}, {"binding", nullptr}, {"error", language == "nb" ? c.nb : c.en}}))
                << where;
        }
    });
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

struct Line {
    const char* nb;
    const char* en;
};
const Line kNotKeys{"det er ikke en tastekombinasjon. Trykk tastene du vil bruke.",
                    "that is not a key combination. Press the keys you want to use."};
const Line kNoKeys{"trykk tastene du vil bruke.", "press the keys you want to use."};

// Texts that are no keys, and the line each key hook answers for them.
struct NotAShortcut {
    const char* what;
    std::string keys;
    const Line& orvik_keys;
    const Line& global_shortcut;
};
const NotAShortcut kNotShortcuts[] = {
    {"a word", "notakey", kNotKeys, kNotKeys},
    {"a lone plus", "+", kNoKeys, kNotKeys},
    {"an emoji", "\xF0\x9F\x98\x80", kNotKeys, kNotKeys},
    {"a NUL after a modifier", std::string("ctrl+\0", 6), kNotKeys, kNotKeys},
    {"10,000 characters", std::string(10000, 'k'), kNotKeys, kNotKeys},
    // Words of the refusals' own texts, which choose no line.
    {"words of a conflict", "x is already used by cancel", kNotKeys, kNotKeys},
    {"words of an empty shortcut", "cannot be empty", kNotKeys, kNotKeys},
    {"words of the Fn key", "ctrl+fn key", kNotKeys, kNotKeys},
};

// Every binding, the cancel key too, refuses them with the line in the
// window's language; nothing is stored, and the cancel key still works as
// it did.
TEST(ShortcutConflicts, TextsThatAreNoKeysAreRefusedForEveryBindingInEitherLanguage) {
    test::HeadlessProgram vokra;
    auto page = loaded_page(vokra);
    ASSERT_TRUE(page);
    under_each_hook_and_language(*page, [&](const std::string& hook, const std::string& language) {
        for (const char* id : {"cancel", "transcribe"})
            for (const auto& c : kNotShortcuts) {
                auto r = page->call_args("change_binding", Json{{"id", id}, {"binding", c.keys}});
                const std::string where = hook + " " + language + " " + id + ": " + c.what;
                const Line& line = hook == "orvik_keys" ? c.orvik_keys : c.global_shortcut;
                EXPECT_EQ(r.status, 400) << where << ": " << r.text.substr(0, 200);
                EXPECT_EQ(r.body, Json(language == "nb" ? line.nb : line.en)) << where;
            }
    });
    // A real key is still taken for cancel.
    auto r = page->call_args("change_binding", Json{{"id", "cancel"}, {"binding", "ctrl+alt+q"}});
    EXPECT_NE(r.body.dump().find("\"current_binding\":\"ctrl+alt+q\""), std::string::npos) << r.text;
    EXPECT_EQ(vokra.quit()->to_string(), "exit status: 0") << vokra.err();
}

}  // namespace
