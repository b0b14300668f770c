/*
 * Asks the desktop's file manager over D-Bus to show one file, blocking the caller through each
 * step and waiting up to 5000 ms for the reply.
 */
#include "platform/shell/file_manager.h"

#include <gio/gio.h>

namespace platform::shell {

std::expected<void, std::string> show_items(const std::filesystem::path& file) {
    GError* err = nullptr;
    // Prefers GLib's message to the fallback text and frees the error, so it must be the last use
    // of err on a path.
    auto failed = [&err](const char* what) -> std::expected<void, std::string> {
        std::string text = err ? err->message : what;
        if (err) g_error_free(err);
        return std::unexpected(text);
    };
    // A connection of its own, so that the bus in force now is asked (the
    // shared session connection keeps the first address for the process).
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return failed("no session bus");
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus) return failed("no session bus");
    // Fails for a relative path, since a file URI needs an absolute one; the open connection is
    // then given up first.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &err);
    if (!uri) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return failed("not a local file");
    }
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    g_free(uri);
    // Closed with a null error slot, so that a failure of the call stays in err for the check
    // below.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return failed("the file manager did not answer");
    g_variant_unref(reply);
    return {};
}

}  // namespace platform::shell
