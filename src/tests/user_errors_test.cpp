#include "user_errors/user_errors.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* lang;
    const char* error;
    const char* want;
};

TEST(UserErrors, InterfaceLanguage) {
    for (const char* nb : {"nb", "NO", "nb-NO", "nn", "No_x"}) EXPECT_TRUE(user_errors::is_norwegian(nb)) << nb;
    for (const char* en : {"", "n", "en", "sv", "dk", " nb"}) EXPECT_FALSE(user_errors::is_norwegian(en)) << en;
}

TEST(UserErrors, EngineText) {
    const Case cases[] = {
        {"en", "Vokra was updated or moved while it was running; restart it",
         "Vokra was updated. Restart to use the new version."},
        {"nb", "worker: Vokra was updated or moved while it was running",
         "Vokra er oppdatert. Start på nytt for å bruke den nye versjonen."},
        {"en", "Vokra WAS UPDATED OR MOVED WHILE IT WAS RUNNING", "Try again. If it happens again, restart Vokra."},
        {"nb-NO", "pipe closed: secret detail", "Prøv igjen. Skjer det igjen, start Vokra på nytt."},
        {"", "", "Try again. If it happens again, restart Vokra."},
    };
    for (const auto& c : cases) EXPECT_EQ(user_errors::engine_error_text(c.lang, c.error), c.want) << c.error;
}

TEST(UserErrors, ShortcutText) {
    const Case cases[] = {
        {"en", "ctrl+space is already used by transcribe_with_post_process ",
         "those keys are already used for dictation with post-processing."},
        {"nb", "ctrl+space is already used by transcribe", "tastene brukes allerede til diktering."},
        {"nb", "x is already used by cancel", "tastene brukes allerede til avbryt."},
        {"en", "x is already used by cancel", "those keys are already used for cancel."},
        {"en", "x is already used by transcribe2", "those keys are already used for something else."},
        {"nb", "x is already used by Transcribe", "tastene brukes allerede til noe annet."},
        {"en", "binding cannot be empty; x is already used by transcribe",
         "those keys are already used for dictation."},
        {"en", "binding cannot be empty", "press the keys you want to use."},
        {"nn", "binding cannot be empty", "trykk tastene du vil bruke."},
        {"en", "RegisterEventHotKey failed", "macOS did not accept those keys. Try another combination."},
        {"no", "x is already usedby transcribe", "macOS godtok ikke de tastene. Prøv en annen kombinasjon."},
    };
    for (const auto& c : cases) EXPECT_EQ(user_errors::shortcut_error_text(c.lang, c.error), c.want) << c.error;
}

}  // namespace
