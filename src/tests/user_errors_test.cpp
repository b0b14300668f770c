/*
 * Checks how internal errors become short lines for the user, in Norwegian or English, or codes
 * for the page to word. The functions take a language tag and either an error text, an error kind
 * or an errno value, and keep no state between calls. Engine and copy errors are recognised by
 * phrases in their text, while shortcut and download errors go by kind alone. Text that is not
 * recognised gets a general line, so internal details do not reach the user. The tests are tables
 * of input and exact wording, so a changed line must be changed here too.
 */
#include "user_errors/user_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// One row for the functions that work from an error text: the language tag, the internal text and
// the exact line expected.
struct Case {
    const char* lang;
    const char* error;
    const char* want;
};

TEST(UserErrors, InterfaceLanguage) {
    // The first two letters decide, in either case, so a region or other ending does not matter:
    // "nb-NO" and "No_x" both count.
    for (const char* nb : {"nb", "NO", "nb-NO", "nn", "No_x"}) EXPECT_TRUE(user_errors::is_norwegian(nb)) << nb;
    // An empty tag and a lone "n" are too short to match, and a leading space is not trimmed, so "
    // nb" is not Norwegian.
    for (const char* en : {"", "n", "en", "sv", "dk", " nb"}) EXPECT_FALSE(user_errors::is_norwegian(en)) << en;
}

TEST(UserErrors, EngineText) {
    // The phrase about an update may stand anywhere in the text, as with the "worker: " prefix,
    // but its case must match: the row in capitals gets the general line. An empty tag gives
    // English.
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

// The line follows the refusal's kind whatever its text says: a text that
// quotes keys the user typed ("x is already used by cancel", "BadAccess")
// does not choose it.
TEST(UserErrors, ShortcutText) {
    using F = user_errors::ShortcutFailure;
    // The error's fields are kind, text and holder, and a row that leaves the holder out has an
    // empty one. The holder is matched whole and by case, so "transcribe2" and "Transcribe" are
    // both "something else". The Empty row whose text names transcribe still asks for keys,
    // because only the kind counts.
    const struct {
        const char* lang;
        user_errors::ShortcutError error;
        const char* want;
    } cases[] = {
        {"en", {F::UsedBy, "", "transcribe_with_post_process"}, "those keys are already used for dictation with post-processing."},
        {"nb", {F::UsedBy, "", "transcribe"}, "tastene brukes allerede til diktering."},
        {"nb", {F::UsedBy, "", "cancel"}, "tastene brukes allerede til avbryt."},
        {"en", {F::UsedBy, "", "cancel"}, "those keys are already used for cancel."},
        {"en", {F::UsedBy, "", "transcribe2"}, "those keys are already used for something else."},
        {"nb", {F::UsedBy, "", "Transcribe"}, "tastene brukes allerede til noe annet."},
        {"nb", {F::UsedBy, "Shortcut 'ctrl+k' is already in use"}, "tastene brukes allerede til noe annet."},
        {"nb", {F::UsedBy, "", "mote_demp"}, "tastene brukes allerede til å dempe deg selv i et møte."},
        {"en", {F::UsedBy, "", "mote_demp"}, "those keys are already used for muting yourself in a meeting."},
        {"en", {F::Empty, "x is already used by transcribe"}, "press the keys you want to use."},
        {"nn", {F::Empty, "Binding cannot be empty"}, "trykk tastene du vil bruke."},
        {"en", {F::Failed, "cannot be empty"}, "those keys could not be set up. Try another combination."},
        {"no", {F::Failed, "another X client already holds Ctrl+K"}, "tastene kunne ikke tas i bruk. Prøv en annen kombinasjon."},
        {"nb", {F::NotKeys, "Invalid shortcut for OrvikKeys: Unknown key: x is already used by cancel"},
         "det er ikke en tastekombinasjon. Trykk tastene du vil bruke."},
        {"en", {F::NotKeys, "Failed to parse shortcut 'fn key+BadAccess': unknown key 'fn key'"},
         "that is not a key combination. Press the keys you want to use."},
        {"en", {F::NoMainKey, ""}, "the shortcut needs a key besides Ctrl, Alt, Shift and Super."},
        {"nb", {F::FnKey, ""}, "Fn-tasten kan ikke brukes her. Prøv en annen kombinasjon."},
        {"nb", {F::HeldElsewhere, ""}, "et annet program bruker allerede de tastene. Prøv en annen kombinasjon."},
        {"en", {F::HeldElsewhere, ""}, "another program already uses those keys. Try another combination."},
    };
    for (const auto& c : cases) {
        const std::string line = user_errors::shortcut_error_text(c.lang, c.error);
        EXPECT_EQ(line, c.want) << c.error.text << " " << c.error.holder;
        // Checked for every row, so the shortcut lines stay free of that platform's name whatever
        // the refusal was.
        EXPECT_EQ(line.find("macOS"), std::string::npos) << c.error.text;
    }
}

TEST(UserErrors, CopyText) {
    // Two different phrasings of a missing display lead to the same advice. A lost X server has
    // the same opening words but gets the general line, so the opening alone must not decide.
    const Case cases[] = {
        {"nb", "The clipboard did not take the text (no clipboard (no X display))",
         "Kunne ikke kopiere: uten skjerm finnes det ingen utklippstavle."},
        {"en", "There is no clipboard: the program runs without a display",
         "Could not copy: without a display there is no clipboard."},
        {"nb", "The clipboard did not take the text (the X server went away)",
         "Kunne ikke kopiere til utklippstavlen. Prøv igjen."},
        {"en", "", "Could not copy to the clipboard. Try again."},
    };
    for (const auto& c : cases) EXPECT_EQ(user_errors::copy_error_text(c.lang, c.error), c.want) << c.error;
}

// A failed save is named by why, for the page to word; the rest is the log's.
TEST(UserErrors, SaveFailureCodes) {
    // Several causes share a code when the user can do the same about them: a full disk, a used-up
    // quota and a too large file all give "disken_full". Anything not listed, here EIO and 0,
    // falls back to "lagre_feil".
    const std::pair<int, const char*> cases[] = {
        {ELOOP, "lagre_lenker"}, {ENOSPC, "disken_full"}, {EDQUOT, "disken_full"}, {EFBIG, "disken_full"},
        {EACCES, "lagre_nektet"}, {EPERM, "lagre_nektet"}, {EROFS, "lagre_nektet"}, {EIO, "lagre_feil"}, {0, "lagre_feil"},
    };
    for (const auto& [err, code] : cases) EXPECT_EQ(user_errors::save_failure_code(err), code) << err;
}

// Each kind of download failure has a short line of its own in both
// languages; the kinds are named where the failures are made.
TEST(UserErrors, DownloadFailures) {
    using K = user_errors::DownloadFailure;
    // The kinds are listed by hand, so a new one is tested only when it is added here.
    for (K kind : {K::NoNetwork, K::CutShort, K::NotAllowedHost, K::HubRefused, K::NotVerified, K::DiskFull, K::Cancelled,
                   K::Failed, K::NoFileHost, K::FileHostRefused, K::FileHostNoFile, K::UnknownModel, K::Downloading, K::NoSource, K::WrongFormat,
                   K::Changed, K::SourceFolder}) {
        // A set drops duplicates: if a kind had the same line in both languages, only one would
        // remain and the size check below would fail. Lines are not compared between kinds.
        std::set<std::string> lines;
        for (const char* lang : {"nb", "en"}) {
            const std::string line = user_errors::download_error_text(lang, kind);
            EXPECT_FALSE(line.empty());
            lines.insert(line);
        }
        EXPECT_EQ(lines.size(), 2u) << user_errors::download_failure_code(kind) << ": one line per language";
    }
    EXPECT_EQ(user_errors::download_error_text("en-GB", K::DiskFull), "The disk is full. Free some space and try again.");
    // Here a language that is neither Norwegian nor English gets the Norwegian line, unlike the
    // engine text, where an empty tag gives English. "en-GB" above shows that a region does not
    // hide English.
    EXPECT_EQ(user_errors::download_error_text("sv", K::DiskFull), "Disken er full. Frigjør plass og prøv igjen.");
    EXPECT_EQ(user_errors::download_failure_code(K::NotVerified), "ikke_bekreftet");
}

}  // namespace
