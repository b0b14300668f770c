#pragma once
// What the program tells the user of an event that comes while they work in
// another application (a take whose text was not pasted, a take the
// microphone heard nothing in, a card of the cloud's, a take that could not
// start, the access to type lost): a desktop notification, which every
// desktop shows where its user looks and a screen reader reads; a click on
// it opens the main window, then at the user's own request. Such an event
// never shows the main window itself: a window manager that gives every
// window it maps the focus (IceWM, fluxbox) would take the keyboard from the
// field the user types in. The main window holds the same word for when the
// user opens it; where the main window has the focus, its page tells it and
// no notice goes out. Where the desktop shows no notifications (no session
// bus, no notification service, a refused call) the tray tells it
// (tray::show_notice) until the user opens the main window.
//
//   notices::tell(shell, notices::Event::NotPastedCopied);
#include <string>
#include <string_view>

#include "platform/shell/shell.h"

namespace notices {

enum class Event {
    NotPastedCopied,  // the text was not pasted; it is on the clipboard
    NotPastedLost,    // the text was not pasted nor copied; it is in History
    CouldNotStart,    // the recording could not start
    CloudCard,        // a card of the cloud's (its reason given)
    AccessLost,       // the access to type into other applications was withdrawn
};

struct Text {
    std::string summary;
    std::string body;
    bool operator==(const Text&) const = default;
};

// The notice's words in the interface language (Norwegian or English);
// `reason` is the cloud card's ("mikrofon", "nett", "konto", ...).
Text text_of(Event event, std::string_view app_language, std::string_view reason = {});
// "Åpne Vokra" / "Open Vokra".
std::string open_label(std::string_view app_language);

// Tells it by a desktop notification, else in the tray (from any thread; it
// does not wait).
void tell(platform::shell::Shell& shell, Event event, std::string_view reason = {});

}  // namespace notices
