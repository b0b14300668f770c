/*
 * Runs a GLib main loop on its own thread to serve one exported D-Bus object under a well-known
 * name. The constructor starts the thread and blocks until set-up has succeeded or failed, so the
 * caller can read the outcome at once. The destructor ends the loop and joins the thread before it
 * releases what that thread set up.
 */
#include "bus_service.h"

#include "platform/system/main_context.h"

namespace platform::testing {

BusService::BusService(const std::string& bus_address, const char* name, const char* path, const char* xml,
                       const GDBusInterfaceVTable* vtable, void* data) {
    thread_ = std::thread([=, this] { run(bus_address, name, path, xml, vtable, data); });
    std::unique_lock lk(mu_);
    ready_changed_.wait(lk, [this] { return ready_; });
}

BusService::~BusService() {
    system::quit_loop(context_, loop_);
    thread_.join();
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (node_) g_dbus_node_info_unref(node_);
    if (bus_) {
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusService::run(const std::string& address, const char* name, const char* path, const char* xml,
                     const GDBusInterfaceVTable* vtable, void* data) {
    // Must precede the registration: GDBus dispatches the vtable's calls on the context that is
    // the thread default when the object is registered.
    g_main_context_push_thread_default(context_);
    GError* e = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    // Each step runs only if the one before succeeded, so `e` is set at most once.
    if (bus_) node_ = g_dbus_node_info_new_for_xml(xml, &e);
    if (node_) object_ = g_dbus_connection_register_object(bus_, path, node_->interfaces[0], vtable, data, nullptr, &e);
    if (object_) {
        // 4: do not queue; 1 is the answer of the primary owner.
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
        if (r) {
            guint32 code = 0;
            g_variant_get(r, "(u)", &code);
            g_variant_unref(r);
            // A refused name is still a successful reply (3 when another connection owns it), so
            // `e` stays null and only the code tells.
            if (code != 1) error_ = std::string("the name ") + name + " is taken";
        }
    }
    {
        std::lock_guard lk(mu_);
        if (e) {
            error_ = e->message;
            g_error_free(e);
        } else if (!object_ && error_.empty()) {
            error_ = std::string("the object of ") + name + " could not be exported";
        }
        // Set on failure too, or the constructor would wait forever.
        ready_ = true;
    }
    ready_changed_.notify_all();
    // After a failure the thread ends here without serving; the destructor still closes any open
    // connection.
    if (error_.empty()) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
}

}  // namespace platform::testing
