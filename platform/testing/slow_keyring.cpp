/*
 * Puts a service on the given bus that answers OpenSession with a NotSupported error, but only
 * after a set delay. The constructor stores the delay in Impl and then starts the BusService,
 * handing it the Impl as callback data. Each call goes through on_call, which notes that it came
 * and leaves the refusal to a timer. asked() reads that note from the caller's thread, hence the
 * atomic.
 */
#include "platform/testing/slow_keyring.h"

#include <gio/gio.h>

#include <atomic>

#include "bus_service.h"

namespace platform::testing {

namespace {

constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Secret.Service'>"
    "<method name='OpenSession'><arg type='s' name='algorithm' direction='in'/>"
    "<arg type='v' name='input' direction='in'/><arg type='v' name='output' direction='out'/>"
    "<arg type='o' name='result' direction='out'/></method>"
    "</interface></node>";

}  // namespace

struct SlowKeyring::Impl {
    std::chrono::milliseconds delay{0};
    std::atomic<bool> asked{false};

    // Runs on the service's thread: the refusal is sent from its main
    // context once the delay is over.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Set before the timer starts, so asked() is already true while the caller still waits for
        // its refusal.
        self->asked = true;
        GSource* later = g_timeout_source_new(static_cast<guint>(self->delay.count()));
        g_source_set_callback(
            later,
            [](gpointer p) -> gboolean {
                g_dbus_method_invocation_return_dbus_error(static_cast<GDBusMethodInvocation*>(p),
                                                           "org.freedesktop.DBus.Error.NotSupported",
                                                           "The keyring is not open");
                return G_SOURCE_REMOVE;
            },
            inv, nullptr);
        g_source_attach(later, g_main_context_get_thread_default());
        // The context took its own reference in the attach, so this one can go.
        g_source_unref(later);
    }

    // Last: it stops before the rest goes.
    std::unique_ptr<BusService> service;
};

SlowKeyring::SlowKeyring(const std::string& bus_address, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>()) {
    // Must come before the service is made, because on_call may read it as soon as the service
    // runs.
    impl_->delay = delay;
    static const GDBusInterfaceVTable vtable{Impl::on_call, nullptr, nullptr, {}};
    impl_->service = std::make_unique<BusService>(bus_address, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  kXml, &vtable, impl_.get());
}

SlowKeyring::~SlowKeyring() = default;

bool SlowKeyring::ok() const { return impl_->service->ok(); }

const std::string& SlowKeyring::error() const { return impl_->service->error(); }

bool SlowKeyring::asked() const { return impl_->asked.load(); }

}  // namespace platform::testing
