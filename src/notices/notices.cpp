/*
 * Turns an event into a short summary and body in Norwegian or English, then picks where the user
 * gets it. tell reads the language from the settings and has text_of choose the words; a main
 * window that is visible and focused ends it there with a log line. Otherwise a notice is filled
 * in and handed to the desktop notifier with two callbacks, one for opening it and one for when it
 * could not be shown. Both callbacks post their work to the main thread, where windows and the
 * tray are handled, and both hold a plain pointer to the shell, which must outlive them.
 */
#include "notices/notices.h"

#include <filesystem>
#include <memory>

#include "app_facts/package_info.h"
#include "app_facts/resources.h"
#include "app_identity.h"
#include "main_window.h"
#include "platform/base/log.h"
#include "platform/shell/notifications.h"
#include "tray/tray.h"
#include "user_errors/user_errors.h"

namespace notices {

namespace {

constexpr std::string_view kTarget = "orvik_app_lib::notices";

// Both point at string literals, so nothing is owned or freed here.
struct Words {
    const char* nb;
    const char* en;
};

// The cloud's cards, as the page words them.
struct Card {
    std::string_view reason;
    Words summary;
};
// Searched from the top by exact reason. A reason without a row here gets the general cloud
// wording in text_of, which also supplies the body for each of these summaries.
constexpr Card kCards[] = {
    {"mikrofon", {"Mikrofonen svarer ikke", "The microphone does not respond"}},
    {"mikrofon_nektet", {"Vokra har ikke tilgang til mikrofonen", "Vokra has no access to the microphone"}},
    {"konto", {"Skyen godtok ikke innloggingen", "The cloud did not accept the sign-in"}},
    {"nett", {"Ingen forbindelse med skyen", "No connection to the cloud"}},
    {"lang", {"Diktatet var for langt for skyen", "The dictation was too long for the cloud"}},
    {"grense", {"Du har brukt opp skyen for nå", "You have used up the cloud for now"}},
    {"server", {"Skyen svarte med en feil", "The cloud answered with an error"}},
    {"opptatt", {"Skyen er opptatt", "The cloud is busy"}},
};

}  // namespace

// Needs no shell and keeps no state; `reason` matters for CloudCard alone. With "nett" in English
// it gives "No connection to the cloud" and "The dictation was not written."
Text text_of(Event event, std::string_view app_language, std::string_view reason) {
    const bool nb = user_errors::is_norwegian(app_language);
    const auto say = [nb](Words w) { return std::string(nb ? w.nb : w.en); };
    switch (event) {
        case Event::NotPastedCopied:
            return {say({"Teksten ble ikke limt inn", "The text was not pasted"}),
                    say({"Den ligger på utklippstavlen, så du kan lime den inn selv.",
                         "It is on the clipboard, so you can paste it yourself."})};
        case Event::NotPastedLost:
            return {say({"Teksten ble ikke limt inn", "The text was not pasted"}),
                    say({"Den kunne ikke legges på utklippstavlen. Du finner den under Historikk.",
                         "It could not be put on the clipboard. You find it under History."})};
        case Event::CouldNotStart:
            return {say({"Opptaket kunne ikke starte", "The recording could not start"}),
                    say({"Mikrofonen svarte ikke. Prøv igjen.", "The microphone did not respond. Try again."})};
        case Event::AccessLost:
            return {say({"Vokra kan ikke lenger skrive inn tekst", "Vokra can no longer type text"}),
                    say({"Tilgangen ble slått av. Åpne Vokra for å slå den på igjen.",
                         "Its access was turned off. Open Vokra to turn it on again."})};
        case Event::CloudCard:
            for (const auto& c : kCards)
                if (c.reason == reason) {
                    // Silence is the one card whose body tells the user what to check; the other
                    // rows share the sentence below.
                    if (reason == "mikrofon")
                        return {say(c.summary), say({"Vokra hørte bare stillhet. Sjekk at mikrofonen er koblet til og ikke dempet.",
                                                     "Vokra heard only silence. Check that the microphone is connected and not muted."})};
                    return {say(c.summary), say({"Diktatet ble ikke skrevet.", "The dictation was not written."})};
                }
            // An empty or unlisted reason ends here, so the user still gets a notice that points
            // to the main window.
            return {say({"Skyen skrev ikke diktatet", "The cloud did not write the dictation"}),
                    say({"Åpne Vokra for å se hvorfor.", "Open Vokra to see why."})};
    }
    // Each enumerator returns above; this covers a value outside the enum and gives empty texts.
    return {};
}

std::string open_label(std::string_view app_language) {
    return user_errors::is_norwegian(app_language) ? "Åpne Vokra" : "Open Vokra";
}

void tell(platform::shell::Shell& shell, Event event, std::string_view reason) {
    const auto language = app::settings_or_default(shell).app_language;
    const Text text = text_of(event, language, reason);
    // The main window's page tells it where the user has that window in
    // front (a window on the desktop; a headless shell's records have none).
    if (auto w = shell.has_display() ? shell.window(kMainWindowLabel) : nullptr) {
        // Both queries can come back without an answer, which counts as no: the notice then goes
        // out rather than being lost.
        auto visible = w->is_visible();
        auto focused = w->is_focused();
        if (visible && *visible && focused && *focused) {
            platform::log::info(kTarget, "notice: «{}» is told in the main window, which has the focus", text.summary);
            return;
        }
    }
    platform::log::info(kTarget, "notice: «{}» ({})", text.summary, text.body);
    platform::shell::Notice n;
    n.app_name = app::package_info(shell).product_name;
    n.summary = text.summary;
    n.body = text.body;
    n.open_label = open_label(language);
    // Without the file the notice still goes out, with its icon field left at the default.
    if (const auto icon = app::resource_dir() / "resources" / "vokra_idle.png"; std::filesystem::exists(icon)) n.icon = icon;
    n.desktop_entry = std::string(vokra::kAppIdentifier);
    // The callbacks can run after tell has returned, so they copy this pointer and their own texts
    // instead of referring to locals.
    platform::shell::Shell* s = &shell;
    // The user's own request: the window comes forward with the focus.
    n.on_open = [s] { s->main_thread().post([s] { show_main_window(*s); }); };
    // Where the desktop shows no notices, the tray tells it, unless the user
    // has opened the window (or started a take) since. The tray reads the
    // window's look, which the notifier's thread must not wait for.
    n.on_unshown = [s, since = tray::notice_epoch(shell), t = tray::TrayNotice{text.summary, text.body}] {
        // A false answer means the task was not taken, and this line is then what remains of the
        // notice.
        if (!s->main_thread().post([s, since, t] { tray::show_notice(*s, t, since); }))
            platform::log::info(kTarget, "notice: «{}» is not put in the tray: the program is ending", t.summary);
    };
    platform::shell::desktop_notifier()->notify(std::move(n));
}

}  // namespace notices
