#include "user_errors/user_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
        {"en", "RegisterEventHotKey failed", "those keys could not be set up. Try another combination."},
        {"no", "x is already usedby transcribe", "tastene kunne ikke tas i bruk. Prøv en annen kombinasjon."},
        {"nb", "x is already used by mote_demp", "tastene brukes allerede til å dempe deg selv i et møte."},
        {"en", "x is already used by mote_demp", "those keys are already used for muting yourself in a meeting."},
        {"nb", "Invalid shortcut for OrvikKeys: Unknown key: notakey",
         "det er ikke en tastekombinasjon. Trykk tastene du vil bruke."},
        {"en", "Failed to parse shortcut '+': empty part in shortcut",
         "that is not a key combination. Press the keys you want to use."},
        {"en", "Global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers",
         "the shortcut needs a key besides Ctrl, Alt, Shift and Super."},
        {"nb", "The fn key is not supported by global shortcuts",
         "Fn-tasten kan ikke brukes her. Prøv en annen kombinasjon."},
        {"nb", "Failed to register shortcut: another X client already holds ctrl+alt+k",
         "et annet program bruker allerede de tastene. Prøv en annen kombinasjon."},
        {"en", "Shortcut 'ctrl+k' is already in use", "another program already uses those keys. Try another combination."},
    };
    for (const auto& c : cases) {
        const std::string line = user_errors::shortcut_error_text(c.lang, c.error);
        EXPECT_EQ(line, c.want) << c.error;
        EXPECT_EQ(line.find("macOS"), std::string::npos) << c.error;
    }
}

TEST(UserErrors, CopyText) {
    const Case cases[] = {
        {"nb", "setString:forType: public.utf8-plain-text failed (no clipboard (no X display))",
         "Kunne ikke kopiere: uten skjerm finnes det ingen utklippstavle."},
        {"en", "There is no clipboard: the program runs without a display",
         "Could not copy: without a display there is no clipboard."},
        {"nb", "setString:forType: public.utf8-plain-text failed (the X server went away)",
         "Kunne ikke kopiere til utklippstavlen. Prøv igjen."},
        {"en", "", "Could not copy to the clipboard. Try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(user_errors::copy_error_text(c.lang, c.error), c.want) << c.error;
}

// Each kind of download failure has a short line of its own in both
// languages; the kinds are named where the failures are made.
TEST(UserErrors, DownloadFailures) {
    using K = user_errors::DownloadFailure;
    for (K kind : {K::NoNetwork, K::CutShort, K::NotAllowedHost, K::HubRefused, K::NotVerified, K::DiskFull, K::Cancelled,
                   K::Failed, K::NoFileHost}) {
        std::set<std::string> lines;
        for (const char* lang : {"nb", "en"}) {
            const std::string line = user_errors::download_error_text(lang, kind);
            EXPECT_FALSE(line.empty());
            lines.insert(line);
        }
        EXPECT_EQ(lines.size(), 2u) << user_errors::download_failure_code(kind) << ": one line per language";
    }
    EXPECT_EQ(user_errors::download_error_text("en-GB", K::DiskFull), "The disk is full. Free some space and try again.");
    EXPECT_EQ(user_errors::download_error_text("sv", K::DiskFull), "Disken er full. Frigjør plass og prøv igjen.");
    EXPECT_EQ(user_errors::download_failure_code(K::NotVerified), "ikke_bekreftet");
}

}  // namespace
