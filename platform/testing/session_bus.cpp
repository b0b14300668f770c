/*
 * Helps run a private D-Bus session for tests: it collects the limits of the installed session
 * configuration, and registers programs that the daemon starts when their bus name is called.
 */
#include "platform/testing/session_bus.h"

#include <gio/gio.h>

#include <fstream>

namespace platform::testing {

namespace fs = std::filesystem;

// Takes lines that begin with a limit element after any blanks and indents them by two spaces;
// without the file the result is empty.
std::string PrivateSessionBus::session_limits() {
    std::ifstream in("/usr/share/dbus-1/session.conf");
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (const auto at = line.find_first_not_of(" \t"); at != std::string::npos && line.compare(at, 7, "<limit ") == 0)
            out += "  " + line.substr(at) + "\n";
    return out;
}

bool PrivateSessionBus::serve(const std::string& name, const fs::path& program) const {
    if (services_.empty() || !ok()) return false;
    const fs::path file = services_ / (name + ".service");
    std::error_code ec;
    fs::remove(file, ec);
    {
        // The inner scope closes the stream, so the text has left its buffer before the daemon is
        // told to reload.
        std::ofstream out(file);
        out << "[D-BUS Service]\nName=" << name << "\nExec=" << program.string() << "\n";
        if (!out) return false;
    }
    // Read now, not at the daemon's next look at its folder.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus) return false;
    // Waits up to ten seconds; true means the daemon answered the reload, not that the program can
    // be started.
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "ReloadConfig", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    g_object_unref(bus);
    if (r) g_variant_unref(r);
    return r != nullptr;
}

}  // namespace platform::testing
