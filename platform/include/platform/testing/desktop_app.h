#pragma once
// For tests: an application of the user's own, from Debian's packages, on a
// test X display or under a test sway, given the focus the way a user gives
// it, and what a paste put into it read back:
// - a terminal runs `cat` into a file with the terminal's echo off;
// - an editor has a file of its own open, saved by Ctrl+S when its text is
//   read (under sway typed on the user's keyboard), or by the editor itself
//   at each change (GUI emacs, gvim in its insert mode, Tk's text widget);
// - chromium shows a page with a focused text area whose text becomes the
//   window's title.
// Each runs in a session of its own (its whole process group is stopped
// when the object goes) with a home of its own.
//
//   auto app = platform::testing::DesktopApp::start("xterm", {.display = desk.xvfb.display(), .bus = bus.address()});
//   if (!app) GTEST_SKIP() << app.error();
//   (*app)->focus();
//   ... (*app)->wait_for_text("Hei verden", 60s)
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

namespace platform::testing {

class HeadlessSway;
class WaylandKeyboard;

class DesktopApp {
public:
    enum class Kind { terminal, editor, browser };
    struct Where {
        // The X display (":3"), or none under sway.
        std::string display{};
        const HeadlessSway* sway = nullptr;
        // The session bus (gnome-terminal's server, Qt and GTK programs ask it).
        std::string bus{};
        // Under sway: the user's keyboard (an editor's Ctrl+S).
        WaylandKeyboard* keyboard = nullptr;
        // A Wayland desktop of the test's own (HeadlessKde::env()): its
        // variables, and a terminal only, which the desktop gives the focus
        // as its window comes (focus() does nothing more there).
        std::map<std::string, std::optional<std::string>> session{};
    };
    // The applications known by name: xterm, lxterminal, gnome-terminal,
    // mate-terminal, konsole, alacritty, kitty, foot, mousepad, featherpad,
    // emacs (emacs-gtk), gvim, tk (a text widget of wish's), chromium.
    // Fails when the name is unknown or its program is not installed.
    static std::expected<std::unique_ptr<DesktopApp>, std::string> start(const std::string& name, const Where& where);
    ~DesktopApp();
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    const std::string& name() const { return name_; }
    Kind kind() const { return kind_; }
    // The process whose window it is.
    pid_t pid() const { return window_pid_; }
    // Gives its window the keyboard focus and waits until it has it.
    bool focus();
    // What it holds now (an editor saves first).
    std::string text();
    // Waits (real time) until its text holds `want`.
    bool wait_for_text(const std::string& want, std::chrono::milliseconds bound);
    // Stops and continues the whole application (a busy one that reads
    // its keys late).
    void pause();
    void resume();

private:
    DesktopApp() = default;
    std::optional<unsigned long> find_window();
    // Its window's title.
    std::string title();
    std::string name_;
    Kind kind_ = Kind::terminal;
    bool saves_itself_ = false;
    Where where_;
    TempDir dir_{"vokra-desktop-app"};
    std::filesystem::path out_;
    std::vector<pid_t> groups_;  // the sessions started, by their leaders
    pid_t window_pid_ = -1;
    unsigned long window_ = 0;
    // The title its shell gives its window, where the process shows
    // windows without it too (a terminal server); empty elsewhere.
    std::string shell_title_;
};

}  // namespace platform::testing
