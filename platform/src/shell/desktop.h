#pragma once
// The desktop part of the real shell, kept in a module of its own
// (libvokra-desktop.so: GTK, WebKitGTK, the tray's dbusmenu, gtk-layer-shell)
// that the shell opens when it first makes a window, a tray icon or a dialog.
// Until then the program runs on GLib's main loop without any of those
// libraries, and `--help`, every job and the engine worker never load them.
//
// The module registers its entry points as it is loaded (a static
// initialiser calling register_desktop_module). A program that links the
// module's objects itself (the tests) has them registered before main; the
// program opens the file beside it (lib/ of an install folder, or the
// program's own folder in a build tree).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/page_shell.h"

namespace platform::shell::detail {

// The module's file name.
inline constexpr std::string_view kDesktopModuleFile = "libvokra-desktop.so";

// What the shell gives the desktop: its queue, its configuration and its
// windows' events. Main thread only.
class DesktopHost {
public:
    virtual ~DesktopHost() = default;
    virtual MainThread& main_thread() = 0;
    virtual const PageShellConfig& config() const = 0;
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;
    // A window's close button: true when the handler kept the window.
    virtual bool close_requested(Window& w) = 0;
    virtual void focus_changed(Window& w, bool focused) = 0;
    virtual void title_changed(Window& w, const std::string& title) = 0;
    // The window is gone (its toolkit objects already released).
    virtual void destroyed(Window& w) = 0;
    virtual void theme_changed(Theme theme) = 0;
    // A chosen item of the menu bar.
    virtual void menu_event(const std::string& id) = 0;
    virtual AboutPanel about_panel() = 0;
};

// The open desktop. Every call on the main thread.
class Desktop {
public:
    virtual ~Desktop() = default;
    // A window showing the page at `launch` (its launch address).
    virtual std::shared_ptr<Window> create_window(const WindowOptions& o, const std::string& launch) = 0;
    // Whether a panel (a window that never takes the focus) can be placed.
    virtual bool places_panels() = 0;
    // Keeps one of its windows off (or on) the task bar.
    virtual void set_skip_taskbar(Window& w, bool skip) = 0;
    // Puts the menu bar at the top of one of its windows.
    virtual void install_menu_bar(Window& w, const Menu& menu) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::expected<std::shared_ptr<TrayIcon>, std::string> create_tray_icon(TrayOptions o) = 0;
    virtual Dialogs& dialogs() = 0;
    virtual std::optional<PointerState> read_pointer() = 0;
};

struct DesktopModule {
    // Opens the display on the calling main thread; the reason when it
    // cannot.
    std::expected<std::unique_ptr<Desktop>, std::string> (*open)(DesktopHost& host);
    std::expected<Image, std::string> (*decode_png_file)(const std::filesystem::path& path);
};

// Called by the module as it is loaded.
void register_desktop_module(const DesktopModule* module);

// The module, loaded on first use (any thread); the loader's reason, kept,
// when it cannot be loaded.
std::expected<const DesktopModule*, std::string> desktop_module();

// Whether a display answers, as GTK would pick it (GDK_BACKEND, then a
// Wayland compositor, then an X server), without opening GTK.
bool display_reachable();

// Whether pages are drawn by compositing on a GPU. Without one (no DRM
// render node, or software GL asked for) WebKit composites each frame
// through a software GL rasterizer, which costs several times painting the
// page on the CPU: a frame of a scrolled list takes three to four times as
// long. WEBKIT_FORCE_COMPOSITING_MODE keeps WebKit's own choice.
bool composite_on_gpu();

// The style sheet that names `family`, the family fontconfig draws for the
// desktop's interface font (system-ui), to a window's pages as
// --desktop-font; empty when there is no family or its name is not one a CSS
// string carries as it is (a quote, a backslash, a control character).
std::string desktop_font_sheet(std::string_view family);

// What fontconfig draws for system-ui in this session ("" for none); found
// once. Desktop module only.
const std::string& desktop_font_family();

// The pixels whose centres lie inside the capsule drawn in `area` (a box with
// fully rounded ends, its radius half its shorter side), at `scale` device
// pixels to one of the area's: bands of whole rows, top to bottom, each
// band's rows with the same span (an X shape's YX-banded rectangles).
std::vector<Rect> capsule_pixels(const Area& area, int scale = 1);

// The variables the desktop's libraries read as they start (for this process).
void prepare_desktop_environment();
std::expected<std::unique_ptr<PageShell>, std::string> build_desktop(PageShellConfig config);

// What stands in for a desktop that cannot be opened: the headless shell's
// window records (`closed` is told a label as its window closes), a
// recording tray, refusing dialogs and no pointer.
std::unique_ptr<Desktop> headless_desktop(std::function<void(const std::string&)> closed);

}  // namespace platform::shell::detail
