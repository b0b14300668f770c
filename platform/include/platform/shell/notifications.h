#pragma once
// Desktop notifications: the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), which the sessions of
// GNOME, Plasma, Xfce, MATE, LXQt and the tiling desktops (dunst, mako) run;
// the desktop shows the notice where its user looks, and screen readers read
// it as it comes. A notice replaces the one shown before it; a click on it
// (its default action) runs its `on_open`.
//
// The calls never wait for the desktop: they go out on a thread of the
// notifier's own, with a connection of its own, made when the first notice
// comes. Without a session bus or a notification service, or when the
// service refuses the call, the notice is not shown: the log says so and its
// `on_unshown` runs, so that the caller can tell it elsewhere (the tray).
//
//   auto notifier = platform::shell::desktop_notifier();
//   notifier->notify({.summary = "Teksten ble ikke limt inn", .body = "...",
//                     .open_label = "Åpne Vokra", .on_open = [] { ... }});
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace platform::shell {

struct Notice {
    std::string app_name;
    std::string summary;
    std::string body;
    // The default action's label; empty: the notice has no action.
    std::string open_label;
    // A picture file; empty: the desktop entry's icon.
    std::filesystem::path icon;
    // The program's desktop entry, without ".desktop" (the desktop names the
    // notice's program by it).
    std::string desktop_entry;
    // Runs on the notifier's thread when the user clicks the notice.
    std::function<void()> on_open;
    // Runs on the notifier's thread when the notice could not be shown.
    std::function<void()> on_unshown;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    virtual void notify(Notice notice) = 0;
};

// The session bus's notification service (one notifier for the process).
std::shared_ptr<Notifier> desktop_notifier();

}  // namespace platform::shell
