/*
 * Serves the desktop's appearance setting on a given bus under the real portal name, so a program
 * under test reads a color scheme that the test picks. BusService owns the connection and is
 * handed on_call and on_get, which answer from the Impl. The scheme is the one value shared
 * between calls from the bus and the test, so mu guards it. set_color_scheme stores a new value
 * first and then announces it with a signal.
 */
#include "platform/testing/settings_portal.h"

#include <gio/gio.h>

#include <mutex>

#include "bus_service.h"

namespace platform::testing {

namespace {

constexpr const char* kName = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kIface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadAll'><arg type='as' name='namespaces' direction='in'/>"
    "<arg type='a{sa{sv}}' name='value' direction='out'/></method>"
    "<method name='Read'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' name='namespace' direction='in'/><arg type='s' name='key' direction='in'/>"
    "<arg type='v' name='value' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s' name='namespace'/><arg type='s' name='key'/>"
    "<arg type='v' name='value'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

}  // namespace

struct SettingsPortal::Impl {
    std::mutex mu;
    std::uint32_t scheme = 0;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::uint32_t scheme;
        {
            // Only the copy is made under the lock, so a reply is built and sent without blocking
            // set_color_scheme.
            std::lock_guard lk(self->mu);
            scheme = self->scheme;
        }
        const std::string_view m = method;
        if (m == "ReadAll") {
            GVariantBuilder keys;
            g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&keys, "{sv}", "color-scheme", g_variant_new_uint32(scheme));
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
            g_variant_builder_add(&all, "{s@a{sv}}", kAppearance, g_variant_builder_end(&keys));
            g_dbus_method_invocation_return_value(inv, g_variant_new("(@a{sa{sv}})", g_variant_builder_end(&all)));
            return;
        }
        const gchar* ns = nullptr;
        const gchar* key = nullptr;
        // "&s" borrows: ns and key point into params and need no free. Read and ReadOne share this
        // path because both take two strings.
        g_variant_get(params, "(&s&s)", &ns, &key);
        if (std::string_view(ns) != kAppearance || std::string_view(key) != "color-scheme") {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                                       "Requested setting not found");
            return;
        }
        GVariant* value = g_variant_new_uint32(scheme);
        // Read answers the value wrapped once more, as the portal always has.
        if (m == "Read") value = g_variant_new_variant(value);
        g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer) {
        return g_variant_new_uint32(2);
    }

    // Last: it stops before the rest goes.
    std::unique_ptr<BusService> service;
};

SettingsPortal::SettingsPortal(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    // Static, so the address given to BusService stays valid after the constructor returns.
    static const GDBusInterfaceVTable vtable{Impl::on_call, Impl::on_get, nullptr, {}};
    impl_->service = std::make_unique<BusService>(bus_address, kName, kPath, kXml, &vtable, impl_.get());
}

SettingsPortal::~SettingsPortal() = default;

bool SettingsPortal::ok() const { return impl_->service->ok(); }

const std::string& SettingsPortal::error() const { return impl_->service->error(); }

void SettingsPortal::set_color_scheme(std::uint32_t scheme) {
    {
        // Stored before the signal goes out, so a client that reads back on SettingChanged gets
        // the new value.
        std::lock_guard lk(impl_->mu);
        impl_->scheme = scheme;
    }
    GDBusConnection* bus = impl_->service->bus();
    // Without a connection the value is still kept, but nobody is told of it.
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kIface, "SettingChanged",
                                  g_variant_new("(ssv)", kAppearance, "color-scheme", g_variant_new_uint32(scheme)),
                                  nullptr);
    // Emitting only queues the message; the flush pushes it out before the test goes on.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

}  // namespace platform::testing
