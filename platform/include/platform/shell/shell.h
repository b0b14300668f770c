#pragma once
// The page shell: the application's windows and their pages, the main
// thread, managed state, events, and the services a page may call.
//
// Pages are served on 127.0.0.1 (page_server.h); a window shows one page
// through WebKitGTK when a display exists, and is a record of its state in
// the headless loop otherwise. Everything here may be called from any
// thread: window requests are carried to the main thread and waited for.
//
// The application's code holds the Shell as its application handle:
//   shell.state().get<ModelManager>()
//   shell.events().emit(kModelState, payload)
//   shell.main_thread().post(...)
//   shell.window("main")->show()
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/events.h"
#include "platform/shell/main_thread.h"
#include "platform/shell/menu.h"
#include "platform/shell/state.h"
#include "platform/shell/tray.h"

namespace platform::shell {

class Dialogs;
class Opener;

struct WindowOptions {
    std::string label;         // "main", "recording_overlay"
    std::string page = "/";    // application path of its page
    std::string title{};
    int width = 800, height = 600;
    std::optional<std::pair<int, int>> min_size{};
    std::optional<std::array<std::uint8_t, 4>> background{};  // RGBA of window and web view
    bool visible = false;
    bool decorations = true;
    bool resizable = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus_on_show = true;
    // WebKit's animated scrolling (keys and wheel); off, each scroll is drawn in one step.
    bool smooth_scrolling = true;
    // An overlay panel's attributes: never takes the keyboard focus, shows on
    // every workspace, stays out of the pager. Such a window exists (unmapped)
    // from its creation on.
    bool focusable = true;
    bool all_workspaces = false;
    bool skip_pager = false;
    std::optional<std::filesystem::path> data_dir{};  // the web view's data folder
};

enum class Theme { Light, Dark };

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// A box in fractions of a pixel, as a page lays it out.
struct Area {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Area&) const = default;
};

struct Monitor {
    std::string name;
    Rect frame;
    Rect work_area;
    double scale = 1.0;
    bool primary = false;
};

class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    virtual std::expected<void, std::string> show() = 0;
    virtual std::expected<void, std::string> hide() = 0;
    virtual std::expected<void, std::string> set_focus() = 0;
    // Shows the window without giving it the keyboard focus: the window
    // manager is asked not to focus it as it maps; a shown window stays where
    // it is in the stack and the focus stays where it was.
    virtual std::expected<void, std::string> show_without_focus() { return show(); }
    virtual std::expected<void, std::string> minimize() = 0;
    virtual std::expected<void, std::string> unminimize() = 0;
    virtual std::expected<void, std::string> center() = 0;
    virtual std::expected<void, std::string> set_position(int x, int y) = 0;
    virtual std::expected<void, std::string> set_size(int width, int height) = 0;
    virtual std::expected<bool, std::string> is_visible() = 0;
    virtual std::expected<bool, std::string> is_minimized() = 0;
    virtual std::expected<bool, std::string> is_focused() = 0;
    virtual std::expected<Theme, std::string> theme() = 0;
    virtual std::expected<std::string, std::string> title() = 0;
    virtual std::expected<Rect, std::string> outer_rect() = 0;
    virtual std::expected<Rect, std::string> inner_rect() = 0;
    virtual std::expected<double, std::string> scale_factor() = 0;
    // Runs a script in the window's page (nothing waits for its result).
    virtual std::expected<void, std::string> eval(std::string script) = 0;
    // On: pointer events pass through the window to what lies below (an
    // empty input shape); off: the window takes them again.
    virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
    // The part of a see-through window that its page draws, a capsule (a box
    // with fully rounded ends) in window coordinates; none: the whole window.
    // The window is cut to it, to the pixels whose centres it covers: where
    // no compositing manager runs the see-through rest would be black, and
    // under one the web view keeps what its page drew there before.
    virtual std::expected<void, std::string> set_drawn_area(std::optional<Area> area) {
        (void)area;
        return {};
    }
    // The page's zoom: 1 draws it at its own size, 2 at twice the pixels
    // (its layout then has half the width). The desktop's text scaling
    // (the DPI GTK reports) comes on top and is followed as it changes.
    virtual std::expected<void, std::string> set_zoom(double factor) {
        (void)factor;
        return {};
    }
    // How many of the window's pixels (its coordinates, as its position,
    // size and drawn area are given) a CSS pixel of its page takes now: the
    // zoom times the desktop's text scaling.
    virtual std::expected<double, std::string> page_scale() { return 1.0; }
    // Destroys the window.
    virtual std::expected<void, std::string> close() = 0;
};

// A window's events, delivered on the main thread. Setting `prevent_close`
// in the handler of CloseRequested keeps the window. TitleChanged: the page
// gave its document the title `title`.
struct WindowEvent {
    enum class Kind { CloseRequested, ThemeChanged, FocusChanged, Destroyed, TitleChanged };
    Kind kind;
    Theme theme = Theme::Light;
    bool focused = false;
    bool prevent_close = false;
    std::string title{};
};

// The event loop's own events, delivered on the main thread: Ready before
// any other (the setup runs then), Exit as the loop's last act.
struct RunEvent {
    enum class Kind { Ready, Exit, Reopen };
    Kind kind;
    int exit_code = 0;
};

enum class ActivationPolicy { Regular, Accessory };

// The pointer in global logical coordinates, with the left button's state.
struct PointerState {
    double x = 0, y = 0;
    bool left_button = false;
};

class PointerSource {
public:
    virtual ~PointerSource() = default;
    // None when the pointer cannot be read (no display, no seat).
    virtual std::optional<PointerState> read() = 0;
};

// One call from a page. `args` holds the JSON arguments (camelCase keys) of a
// JSON body; a body sent as application/octet-stream arrives in `raw`, with
// its JSON arguments (if any) from the "Vokra-Args" header.
struct Invocation {
    std::string name;
    std::string label;  // the calling window's
    nlohmann::json args = nlohmann::json::object();
    std::optional<std::string> raw;
};

// Answers one call, once, from any thread; later answers are ignored. A
// responder dropped unanswered answers "command dropped its reply".
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(nlohmann::json value) = 0;
    // A result already written as JSON text, passed on as it stands (so
    // that records keep their declared key order).
    virtual void resolve_json_text(std::string text) = 0;
    virtual void resolve_bytes(std::string bytes) = 0;
    virtual void reject(nlohmann::json error) = 0;
    virtual bool answered() const = 0;
};

// The application's command handler: true when it knows the name (it then
// answers through the responder, now or later).
using CommandHandler = std::function<bool(const Invocation&, std::shared_ptr<Responder>)>;

class Shell {
public:
    virtual ~Shell() = default;

    virtual MainThread& main_thread() = 0;
    virtual ManagedState& state() = 0;
    virtual EventEmitter& events() = 0;
    virtual bool has_display() const = 0;

    virtual std::expected<std::shared_ptr<Window>, std::string> create_window(const WindowOptions& options) = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    virtual std::vector<std::string> window_labels() = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::expected<void, std::string> set_activation_policy(ActivationPolicy policy) = 0;

    // Allows a folder (and everything below it) for the /asset/ route on top
    // of the configured scope.
    virtual std::expected<void, std::string> allow_asset_directory(const std::filesystem::path& dir) = 0;

    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;

    // The tray icon (a StatusNotifierItem with a display, a RecordingTray
    // without one).
    virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions options) = 0;
    // The application menu: a menu bar at the top of the main window (kept
    // for a main window made later). Its items' ids go to the handler, on
    // the main thread; standard items act by themselves.
    virtual std::expected<void, std::string> set_menu_bar(Menu menu) = 0;
    // The texts of the About item's dialog (kept for the next time it opens).
    virtual void set_about_panel(AboutPanel panel) { (void)panel; }
    virtual void set_menu_event_handler(std::function<void(Shell&, const std::string& id)> handler) = 0;
    // Told, on the main thread, when a window's page stops listening for
    // events (closed or reloaded), with the window's label.
    virtual void set_page_events_closed_handler(std::function<void(Shell&, const std::string& label)> handler) = 0;
    // The pointer, from the display's seat.
    virtual std::shared_ptr<PointerSource> pointer() = 0;

    // Runs `work` on a thread of its own and returns once it has, while the
    // calling (main) thread goes on serving the windows: their toolkit's and
    // their pages' events are handled meanwhile (a window's page starts in a
    // process of its own, which waits for the main thread), and of the tasks
    // posted to the main thread only those that `work` waits for run
    // (run_and_wait); the others run after it, in their order, as they would
    // have after a `work` run on the main thread. An exception that ends
    // `work` reaches the caller. Main thread only; a shell without windows
    // to serve runs `work` at once.
    virtual void run_beside_windows(std::function<void()> work) { work(); }
    // The same, the main thread running `first` (which makes the windows)
    // before it serves them: `work` goes on beside `first` from the moment
    // the desktop is open (its libraries loaded), and the tasks `work` posts
    // to the main thread run once `first` has returned. An exception that
    // ends `first` reaches the caller after `work` has returned. A shell
    // without windows runs `first`, then `work`.
    virtual void run_beside_windows(std::function<void()> work, std::function<void()> first) {
        first();
        run_beside_windows(std::move(work));
    }

    // Ends the event loop with this status after the Exit run event.
    virtual void exit(int code) = 0;
    // Starts the program anew (same arguments) and exits.
    virtual void restart() = 0;
};

}  // namespace platform::shell
