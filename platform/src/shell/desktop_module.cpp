// Finding and opening the desktop module, and whether a display answers.
#include <dlfcn.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "desktop.h"
#include "platform/base/log.h"
#include "platform/system/shared_objects.h"
// Last: Xlib's macros (None, Bool, Status) break the headers above.
#include <X11/Xlib.h>

namespace platform::shell::detail {

namespace {

namespace fs = std::filesystem;

std::atomic<const DesktopModule*> g_module{nullptr};

// Where the module lies: lib/ of the install folder (bin/ holds the
// program), then the program's own folder (a build tree).
std::vector<fs::path> module_places() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    const fs::path dir = fs::path(std::string(buf, static_cast<size_t>(n))).parent_path();
    return {dir.parent_path() / "lib" / kDesktopModuleFile, dir / kDesktopModuleFile};
}

bool backend_allowed(std::string_view name) {
    const char* chosen = std::getenv("GDK_BACKEND");
    std::string_view list = chosen && *chosen ? chosen : "*";
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view one = list.substr(0, comma);
        if (one == "*" || one == name) return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// Opens the libraries the module needs before the module itself, each one
// looking its symbols up among its own dependencies before the program's
// (RTLD_DEEPBIND): WebKit's and GTK's hundred and more libraries make some
// hundred thousand lookups, and in the program's scope each would first
// search the program's own hundred libraries, which doubles the cost of the
// load. The module itself is then opened in the program's scope as before,
// its shared objects bound to the program's copies. Not under a preloaded
// library (LD_PRELOAD, /etc/ld.so.preload): one that replaces the allocator
// or other functions must be found first by every library; nor in a build
// with the sanitizers, whose runtime refuses a deep-bound open.
void open_dependencies_first(const fs::path& module) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#endif
    std::error_code ec;
    const char* preload = std::getenv("LD_PRELOAD");
    if ((preload && *preload) || fs::exists("/etc/ld.so.preload", ec)) return;
    for (const auto& lib : system::needed_libraries(module))
        // A library that cannot be opened is named by the module's own open.
        (void)::dlopen(lib.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_DEEPBIND);
}

}  // namespace

void register_desktop_module(const DesktopModule* module) { g_module.store(module, std::memory_order_release); }

std::expected<const DesktopModule*, std::string> desktop_module() {
    if (const auto* m = g_module.load(std::memory_order_acquire)) return m;
    static std::mutex mu;
    static std::optional<std::string> failure;
    std::lock_guard lk(mu);
    if (const auto* m = g_module.load(std::memory_order_acquire)) return m;
    if (failure) return std::unexpected(*failure);
    std::string why = "no " + std::string(kDesktopModuleFile) + " beside the program";
    for (const auto& place : module_places()) {
        std::error_code ec;
        if (!fs::exists(place, ec)) continue;
        const auto t0 = std::chrono::steady_clock::now();
        open_dependencies_first(place);
        // Every symbol bound now: a module that does not fit the program
        // fails here with its reason, not at a later call.
        if (!::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            const char* e = ::dlerror();
            why = e ? e : place.string() + " could not be loaded";
            break;
        }
        if (const auto* m = g_module.load(std::memory_order_acquire)) {
            log::info("platform::shell", "the desktop module {} loaded in {} ms", place.string(),
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
            return m;
        }
        why = place.string() + " is not the desktop module";
        break;
    }
    failure = "the desktop module could not be loaded: " + why;
    return std::unexpected(*failure);
}

std::string desktop_font_sheet(std::string_view family) {
    const bool plain = !family.empty() && std::ranges::none_of(family, [](unsigned char c) {
        return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
    });
    return plain ? ":root{--desktop-font:\"" + std::string(family) + "\",system-ui}" : std::string();
}

bool composite_on_gpu() {
    static const bool gpu = [] {
        if (const char* v = std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"); v && *v) return true;
        if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE"); v && *v && std::string_view(v) != "0") return false;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec))
            if (e.path().filename().string().starts_with("renderD")) return true;
        return false;
    }();
    return gpu;
}

bool display_reachable() {
    if (backend_allowed("wayland"))
        if (wl_display* d = wl_display_connect(nullptr)) {
            wl_display_disconnect(d);
            return true;
        }
    if (backend_allowed("x11"))
        if (::Display* d = XOpenDisplay(nullptr)) {
            XCloseDisplay(d);
            return true;
        }
    return false;
}

}  // namespace platform::shell::detail
