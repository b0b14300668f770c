#pragma once
// For tests: the desktops of Debian 12 as it ships them, headless.
//
// KDE Plasma 5.27:
// HeadlessKde starts the accessibility bus, kwin_wayland on a virtual output
// (with its global shortcuts, kglobalaccel, in the same process),
// xdg-desktop-portal-kde and the xdg-desktop-portal frontend, each on the
// given session bus with a runtime folder and home of their own, and stops
// them when the object goes, each started once the one before serves. The
// portals (backend and frontend) the bus starts, as a desktop's session has
// it start them: with the desktop's environment, each one's output and how
// it ended in its log, and again at a call that asks for one after it
// ended. Debian's kwin_wayland carries a file capability that a container
// refuses to execute: a copy without it runs. Plasma asks for consent
// before a program it knows by its desktop entry sends keys; its dialog is
// answered through the accessibility bus (press).
//
// KWinKeyboard is the user's keyboard on kwin's seat (kwin's fake-input
// protocol, let in for the test's own client). LauncherScope is the scope a
// desktop's launcher starts an application in
// (app-<desktop id>-<random>.scope in the user's manager's tree), by which
// the portals know the application.
//
//   platform::testing::PrivateSessionBus bus;
//   platform::testing::HeadlessKde kde(bus);
//   if (!kde.ok()) GTEST_SKIP() << kde.error();
//   auto keyboard = platform::testing::KWinKeyboard::start(kde);
//   (*keyboard)->chord({56, 42, 32});  // Alt+Shift+D
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::testing {

class PrivateSessionBus;

class HeadlessKde {
public:
    // On `bus`, which outlives the desktop.
    explicit HeadlessKde(const PrivateSessionBus& bus);
    ~HeadlessKde();
    HeadlessKde(const HeadlessKde&) = delete;
    HeadlessKde& operator=(const HeadlessKde&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The full path of kwin's socket (for WAYLAND_DISPLAY).
    const std::string& socket() const { return socket_; }
    // WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE,
    // the bus, and no X display.
    std::map<std::string, std::optional<std::string>> env() const;
    // What the desktop's programs logged.
    std::string log() const;
    // The components kglobalaccel holds shortcuts for, each with its actions
    // and the names its settings show them by ("transcribe": "Diktering").
    std::map<std::string, std::map<std::string, std::string>> global_shortcuts() const;
    // Clicks the button of this label in a window of the program of this
    // accessible name ("xdg-desktop-portal-kde"), as HeadlessGnome::press.
    bool press(const std::string& presser, const std::string& program, const std::string& label) const;
    // Ends the portal's backend by `signal`, as the system or a crash ends a
    // program, once its log says it ended; false where none was running.
    bool end_backend(int signal);
    // A program's call to the portal (it reads a setting), which has the bus
    // start the backend where it is not running; true once the backend
    // serves (within a minute).
    bool serves_after_a_call() const;

private:
    pid_t start(const std::string& exe, const std::vector<std::string>& argv,
                const std::map<std::string, std::optional<std::string>>& env, const std::string& log);
    TempDir root_{"vokra-kde"};
    std::string bus_, socket_, error_;
    std::vector<pid_t> pids_;           // kwin first
    std::vector<const char*> served_;  // the names the bus starts, in order
};

// GNOME 43: HeadlessGnome starts mutter headless on a virtual monitor, the
// accessibility bus, xdg-desktop-portal-gnome and the portal frontend, each
// on the given session bus with a runtime folder and home of their own, the
// portals started by the bus as on KDE. Its dialogs are answered through
// the accessibility bus as a user clicks them (press).
class HeadlessGnome {
public:
    struct Options {
        // With XWayland, as GNOME runs by default: env() then names its X
        // display and the key to it.
        bool xwayland = false;
    };
    explicit HeadlessGnome(const PrivateSessionBus& bus) : HeadlessGnome(bus, Options{}) {}
    HeadlessGnome(const PrivateSessionBus& bus, Options options);
    ~HeadlessGnome();
    HeadlessGnome(const HeadlessGnome&) = delete;
    HeadlessGnome& operator=(const HeadlessGnome&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME,
    // the bus, and no X display (XWayland's, with XAUTHORITY, where it runs).
    std::map<std::string, std::optional<std::string>> env() const;
    std::string log() const;
    const std::string& bus() const { return bus_; }
    // Clicks the button (or check box) of this label in a window of the
    // program of this accessible name (the helper at `presser`); false while
    // there is none, or it is insensitive.
    bool press(const std::string& presser, const std::string& program, const std::string& label) const;

private:
    TempDir root_{"vokra-gnome"};
    std::string bus_, socket_, error_;
    std::string x_display_, x_authority_;
    std::vector<pid_t> pids_;           // mutter first
    std::vector<const char*> served_;  // as HeadlessKde's
};

class KWinKeyboard {
public:
    static std::expected<std::unique_ptr<KWinKeyboard>, std::string> start(const HeadlessKde& kde);
    ~KWinKeyboard();
    // Presses the keys of these evdev codes in order and lets them go in
    // the reverse order, as a hand plays a chord.
    bool chord(const std::vector<unsigned>& evdev);
    // Presses, or lets go of, the keys in order (a hand that keeps some down).
    bool press(const std::vector<unsigned>& evdev);
    bool release(const std::vector<unsigned>& evdev);
    struct Impl;

private:
    KWinKeyboard() = default;
    std::unique_ptr<Impl> impl_;
};

// The user's keyboard on a headless mutter's seat, which has none of its
// own: a remote-desktop session of mutter's own (its private bus interface,
// which GNOME's portal drives), kept while the object lives. Without it no
// window holds the keyboard focus until the first key typed by a program.
class MutterKeyboard {
public:
    static std::expected<std::unique_ptr<MutterKeyboard>, std::string> start(const HeadlessGnome& gnome);
    ~MutterKeyboard();
    // As KWinKeyboard::chord.
    bool chord(const std::vector<unsigned>& evdev);
    struct Impl;

private:
    MutterKeyboard() = default;
    std::unique_ptr<Impl> impl_;
};

class LauncherScope {
public:
    // Where the session starts the program: a launcher's scope, or the
    // service the session makes of an autostart entry at login
    // (app-<entry>@autostart.service).
    enum class Start { launcher, login };
    // The scope of the desktop entry `desktop_id` (without ".desktop").
    explicit LauncherScope(const std::string& desktop_id, Start start = Start::launcher);
    ~LauncherScope();
    LauncherScope(const LauncherScope&) = delete;
    LauncherScope& operator=(const LauncherScope&) = delete;
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The scope's name, and the file a process writes its pid into to join it.
    std::string name() const { return dir_.filename().string(); }
    std::filesystem::path procs() const { return dir_ / "cgroup.procs"; }

private:
    std::filesystem::path dir_;
    std::string error_;
};

}  // namespace platform::testing
