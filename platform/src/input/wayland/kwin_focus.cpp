#include "kwin_focus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "../focused_app.h"

namespace platform::input::wayland {

namespace {

constexpr const char* kIface = "org.vokra.ActiveWindow";
constexpr const char* kPath = "/org/vokra/ActiveWindow";
constexpr const char* kXml =
    "<node><interface name='org.vokra.ActiveWindow'><method name='Tell'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/></method></interface></node>";

// The session's runtime folder, else the temporary one.
std::filesystem::path runtime_dir() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run && *run && std::filesystem::is_directory(run)) return run;
    return std::filesystem::temp_directory_path();
}

// One question at a time, over a connection of its own whose calls to us
// are handled on a context that only the asking thread runs.
class KWinFocus {
public:
    static KWinFocus& get() {
        static KWinFocus k;
        return k;
    }

    FocusedApp ask(std::chrono::milliseconds bound) {
        std::lock_guard lk(mu_);
        const auto until = std::chrono::steady_clock::now() + bound;
        if (!open()) return {};
        const std::string question = std::to_string(++questions_);
        const std::string plugin = "vokra-active-window-" + std::to_string(::getpid()) + "-" + question;
        const std::string script =
            "var w = workspace.activeWindow || workspace.activeClient;\n"
            "callDBus('" + unique_ + "', '" + kPath + "', '" + kIface + "', 'Tell', '" + question + "',\n"
            "         w ? String(w.resourceClass) : '', w ? String(w.resourceName) : '',\n"
            "         w ? String(w.desktopFileName) : '', w ? String(w.pid) : '0');\n";
        // The script's file, in a folder of its own (0700) for this question:
        // KWin reads it when the script runs, and both go once it answered.
        std::string tmpl = (runtime_dir() / "vokra-kwin-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) return {};
        const std::filesystem::path dir = tmpl;
        struct Removed {
            std::filesystem::path dir;
            ~Removed() {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            }
        } removed{dir};
        const auto file = dir / "active-window.js";
        if (!(std::ofstream(file, std::ios::trunc) << script)) return {};
        answer_.reset();
        wanted_ = question;
        const int ms = static_cast<int>(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                              until - std::chrono::steady_clock::now())
                                                              .count()));
        GVariant* loaded = call("/Scripting", "org.kde.kwin.Scripting", "loadScript",
                                g_variant_new("(ss)", file.c_str(), plugin.c_str()), G_VARIANT_TYPE("(i)"), ms);
        if (!loaded) return {};
        gint32 id = -1;
        g_variant_get(loaded, "(i)", &id);
        g_variant_unref(loaded);
        bool ran = false;
        for (const std::string& path : {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)})
            if (GVariant* r = call(path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr, ms)) {
                g_variant_unref(r);
                ran = true;
                break;
            }
        while (ran && !answer_ && std::chrono::steady_clock::now() < until) {
            if (!g_main_context_iteration(ctx_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (GVariant* r = call("/Scripting", "org.kde.kwin.Scripting", "unloadScript", g_variant_new("(s)", plugin.c_str()),
                               nullptr, 1000))
            g_variant_unref(r);
        FocusedApp out;
        if (!answer_) return out;
        const auto& [klass, name, entry, pid] = *answer_;
        add_name(out, klass);
        add_name(out, name);
        add_name(out, entry);
        const long p = std::strtol(pid.c_str(), nullptr, 10);
        // Its program's name, not its process: an XWayland window's reads of
        // the clipboard come from XWayland, and KWin's bridge reads for it.
        if (p > 0 && p <= INT32_MAX)
            if (auto program = program_name(static_cast<std::int32_t>(p))) add_name(out, *program);
        return out;
    }

private:
    KWinFocus() = default;

    GVariant* call(const char* path, const char* iface, const char* method, GVariant* params, const GVariantType* reply,
                   int ms) {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.kde.KWin", path, iface, method, params, reply,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, ms, nullptr, &e);
        if (e) g_error_free(e);
        return r;
    }

    bool open() {
        if (bus_) return true;
        if (tried_) return false;
        tried_ = true;
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (!address) {
            if (e) g_error_free(e);
            return false;
        }
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &e);
        g_free(address);
        if (!bus) {
            if (e) g_error_free(e);
            return false;
        }
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&KWinFocus::on_call, nullptr, nullptr, {}};
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        const guint reg = node ? g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, this, nullptr, nullptr)
                               : 0;
        g_main_context_pop_thread_default(ctx_);
        if (node) g_dbus_node_info_unref(node);
        if (!reg) {
            g_object_unref(bus);
            return false;
        }
        bus_ = bus;
        unique_ = g_dbus_connection_get_unique_name(bus_);
        return true;
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* k = static_cast<KWinFocus*>(self);
        const gchar *question = nullptr, *klass = nullptr, *name = nullptr, *entry = nullptr, *pid = nullptr;
        g_variant_get(params, "(&s&s&s&s&s)", &question, &klass, &name, &entry, &pid);
        // An answer to a question that timed out is not this one's.
        if (question && k->wanted_ == question) k->answer_ = std::array<std::string, 4>{klass, name, entry, pid};
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::mutex mu_;
    bool tried_ = false;
    GDBusConnection* bus_ = nullptr;
    GMainContext* ctx_ = nullptr;
    std::string unique_;
    unsigned long questions_ = 0;
    std::string wanted_;
    std::optional<std::array<std::string, 4>> answer_;
};

}  // namespace

bool kde_session() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (!desktop) return false;
    const std::string d = desktop;
    for (std::size_t at = 0; at <= d.size();) {
        const auto end = std::min(d.find(':', at), d.size());
        if (d.substr(at, end - at) == "KDE") return true;
        at = end + 1;
    }
    return false;
}

FocusedApp kwin_focused_app(std::chrono::milliseconds bound) { return KWinFocus::get().ask(bound); }

}  // namespace platform::input::wayland
