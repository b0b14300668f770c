#pragma once
// For tests: a private Wayland desktop. HeadlessSway starts sway in its
// headless mode (no outputs but a virtual one, no input devices, no bar,
// XWayland only when asked for) with a runtime folder of its own, and stops it by its pid
// when the object goes. Its socket's full path is the WAYLAND_DISPLAY of the
// clients. sway refuses to run as root: under root it runs as "nobody".
//
// A seat without a keyboard gives no window the keyboard focus, as a desk
// without a keyboard would: WaylandKeyboard is the user's own keyboard (a
// virtual keyboard of its own connection, with a chosen layout).
// WaylandTextField is a native GTK window with a text entry, and FootField
// the foot terminal, each holding the focus and writing what lands in it
// to a file.
//
//   platform::testing::HeadlessSway sway;
//   if (!sway.ok()) GTEST_SKIP() << sway.error();
//   auto keyboard = platform::testing::WaylandKeyboard::start(sway.socket());
//   auto field = platform::testing::WaylandTextField::start(sway, VOKRA_WAYLAND_TEXT_FIELD);
//   ... (*field)->wait_for_text("Hei verden", 60s)
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform::testing {

struct SwayOptions {
    // XWayland started with sway, its clients let in from this user.
    bool xwayland = false;
};

class HeadlessSway {
public:
    explicit HeadlessSway(SwayOptions options = {});
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    bool ok() const { return pid_ > 0 && !socket_.empty(); }
    const std::string& error() const { return error_; }
    // The full path of the compositor's socket (for WAYLAND_DISPLAY).
    const std::string& socket() const { return socket_; }
    pid_t pid() const { return pid_; }
    // XWayland's display (":1"); empty without XWayland.
    const std::string& x_display() const { return x_display_; }
    // WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland, SWAYSOCK (as sway gives its
    // clients), and DISPLAY for XWayland (none without it).
    std::map<std::string, std::optional<std::string>> env() const;
    // What sway logged.
    std::string log() const;
    // `swaymsg <args>` against this compositor: its output, none on failure.
    std::optional<std::string> swaymsg(const std::vector<std::string>& args) const;
    // The processes whose windows sway shows (tiled, floating or layers).
    std::vector<pid_t> window_pids() const;
    // The process whose window has the focus.
    std::optional<pid_t> focused_pid() const;
    // The title of process `pid`'s window.
    std::optional<std::string> window_title(pid_t pid) const;
    // The titles of all of process `pid`'s windows (a terminal server may
    // show several).
    std::vector<std::string> window_titles(pid_t pid) const;
    // The title of the window that has the focus.
    std::optional<std::string> focused_title() const;
    // The socket of sway's IPC (SWAYSOCK).
    const std::string& ipc_socket() const { return ipc_; }
    // SIGTERM, then SIGKILL after a bound; always reaped.
    void stop();

private:
    bool start_xwayland();
    TempDir root_{"vokra-sway"};
    pid_t pid_ = -1;
    std::string socket_, ipc_, error_, x_display_;
};

class WaylandKeyboard {
public:
    // A keyboard of the layout (XKB names, as "us" or "us" with "dvorak")
    // on the seat of the compositor at `socket`.
    static std::expected<std::unique_ptr<WaylandKeyboard>, std::string> start(const std::string& socket,
                                                                               const std::string& layout = "us",
                                                                               const std::string& variant = "");
    ~WaylandKeyboard();
    // Presses and releases the key of an evdev code.
    bool tap(unsigned evdev);
    // Presses the keys in order and releases them in reverse (a chord with
    // its modifiers, as KEY_LEFTCTRL then KEY_S).
    bool chord(const std::vector<unsigned>& evdev);
    struct Impl;

private:
    WaylandKeyboard() = default;
    std::unique_ptr<Impl> impl_;
};

// A window that holds the focus and writes what lands in it to a file.
class WaylandField {
public:
    virtual ~WaylandField();
    std::string text() const;
    bool wait_for_text(const std::string& want, std::chrono::milliseconds bound) const;
    // The key events the window saw ("press Control_L"); GTK's only.
    std::vector<std::string> keys() const;
    pid_t pid() const { return pid_; }
    // Gives this window the focus again (a window that opened since took it)
    // and waits until sway says it has it.
    bool focus(const HeadlessSway& sway) const;

protected:
    WaylandField() = default;
    TempDir dir_{"vokra-wayland-field"};
    std::filesystem::path out_;
    pid_t pid_ = -1;
    std::string error_;
};

// The GTK 3 program at `exe` (GDK's Wayland backend), its entry focused.
class WaylandTextField : public WaylandField {
public:
    static std::expected<std::unique_ptr<WaylandTextField>, std::string> start(const HeadlessSway& sway,
                                                                                const std::string& exe);
    // In another desktop's session (its env()), whose new window takes the focus.
    static std::expected<std::unique_ptr<WaylandTextField>, std::string> start(
        const std::map<std::string, std::optional<std::string>>& session, const std::string& exe);
    // The user copies `text` in this window (the clipboard is theirs), and
    // what the clipboard holds as this window reads it (none when it did not
    // answer in time), for a compositor that lets no other client at it.
    bool copy(const std::string& text) const;
    std::optional<std::string> clipboard() const;

private:
    static std::expected<std::unique_ptr<WaylandTextField>, std::string> launch(
        const std::map<std::string, std::optional<std::string>>& session, const std::string& exe, const HeadlessSway* sway);
};

// foot running `cat` with the terminal's echo off: what is typed or pasted
// reaches the file as it comes. Fails when foot is missing.
class FootField : public WaylandField {
public:
    static std::expected<std::unique_ptr<FootField>, std::string> start(const HeadlessSway& sway);
};

}  // namespace platform::testing
