/*
 * Plays the desktop's notification service on the bus at a given address, so a test can see what a
 * program shows and act as its user. Method calls arrive in Impl::call, which answers them and
 * appends what Notify carried to a list that received and wait_for read. One mutex guards that
 * list, the id counter and the refusal; since wait_for blocks its caller, the handler has to run
 * on another thread for the wait to be met. Signals go the other way, broadcast on the bus by
 * click and by CloseNotification.
 */
#include "platform/testing/notification_daemon.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

#include "bus_service.h"

namespace platform::testing {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
// The types must agree with the format strings in call: Notify's eight inputs are unpacked there
// as one tuple in this order, and its single output u is the id.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

}  // namespace

struct NotificationDaemon::Impl {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<Received> got;
    // Starts at 1 because a replaces value of 0 means that no earlier notice is replaced, so 0
    // can't serve as an id.
    std::uint32_t next_id = 1;
    std::string refusal;
    // Declared last and so destroyed first, while the lock and the list that its handler uses
    // still exist.
    std::unique_ptr<BusService> service;

    // Every branch has to complete inv exactly once, or the calling program is left waiting for
    // its reply.
    static void call(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer p) {
        auto* self = static_cast<Impl*>(p);
        const std::string m = method;
        if (m == "GetCapabilities") {
            const gchar* caps[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
        } else if (m == "GetServerInformation") {
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "vokra", "1", "1.2"));
        } else if (m == "Notify") {
            Received r;
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            gint32 expire = 0;
            // The & formats lend pointers into params, so the strings are copied into r; the two
            // iterators are owned here and freed below.
            g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &r.replaces, &icon, &summary, &body, &actions, &hints,
                          &expire);
            r.app_name = app;
            r.icon = icon;
            r.summary = summary;
            r.body = body;
            const gchar* a = nullptr;
            while (g_variant_iter_next(actions, "&s", &a)) r.actions.emplace_back(a);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
                    r.hints[key] = g_variant_get_string(value, nullptr);
                } else {
                    // Hints that aren't strings are kept as GVariant text without a type prefix: a
                    // byte 2 becomes "0x02", a boolean "true".
                    gchar* printed = g_variant_print(value, FALSE);
                    r.hints[key] = printed;
                    g_free(printed);
                }
                // g_variant_iter_next hands over a new reference to the value on each step, while
                // the key is only borrowed.
                g_variant_unref(value);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            std::string refusal;
            {
                std::lock_guard lk(self->mu);
                // A replacement keeps the id it names and leaves the counter alone: replaces 0, 1,
                // 0 on a new daemon gives ids 1, 1, 2.
                r.id = r.replaces ? r.replaces : self->next_id++;
                refusal = self->refusal;
            }
            // Answered before it is seen as received, as a daemon's notice
            // is clicked only once shown: the program has its id before a
            // test's click can come.
            if (!refusal.empty())
                g_dbus_method_invocation_return_dbus_error(inv, refusal.c_str(), "the notice is refused");
            else g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", r.id));
            {
                std::lock_guard lk(self->mu);
                // Refused notices and replacements are appended too, so the list counts Notify
                // calls, not notices on show.
                self->got.push_back(r);
            }
            self->changed.notify_all();
        } else if (m == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(params, "(u)", &id);
            // Reason 3 is a close asked for by a call; the id isn't checked against the list, and
            // the entry stays there.
            g_dbus_connection_emit_signal(bus, nullptr, kPath, kIface, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                          nullptr);
            g_dbus_method_invocation_return_value(inv, nullptr);
        } else {
            g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }
};

NotificationDaemon::NotificationDaemon(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    // The two null entries are the property getter and setter, as kXml declares no properties.
    static const GDBusInterfaceVTable vtable = {&Impl::call, nullptr, nullptr, {}};
    impl_->service = std::make_unique<BusService>(bus_address, kName, kPath, kXml, &vtable, impl_.get());
}

NotificationDaemon::~NotificationDaemon() = default;

// Applies to later Notify calls until changed; an empty name accepts them again. The name must be
// a valid D-Bus error name, as it is sent as one.
void NotificationDaemon::refuse(std::string error_name) {
    std::lock_guard lk(impl_->mu);
    impl_->refusal = std::move(error_name);
}

bool NotificationDaemon::ok() const { return impl_->service->ok(); }
const std::string& NotificationDaemon::error() const { return impl_->service->error(); }

std::vector<NotificationDaemon::Received> NotificationDaemon::received() const {
    std::lock_guard lk(impl_->mu);
    return impl_->got;
}

// Counts from the daemon's start, not from this call, so to await one more notice pass the number
// already received plus one. Returns false if the bound passes first.
bool NotificationDaemon::wait_for(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, bound, [&] { return impl_->got.size() >= count; });
}

// The id isn't checked, and true means both signals were handed to the connection, not that the
// program has acted on them.
bool NotificationDaemon::click(std::uint32_t id) {
    GDBusConnection* bus = impl_->service->bus();
    if (!bus) return false;
    // As a daemon does: the action, then the notice closed by the user (2).
    return g_dbus_connection_emit_signal(bus, nullptr, kPath, kIface, "ActionInvoked",
                                         g_variant_new("(us)", id, "default"), nullptr) &&
           g_dbus_connection_emit_signal(bus, nullptr, kPath, kIface, "NotificationClosed",
                                         g_variant_new("(uu)", id, 2u), nullptr);
}

}  // namespace platform::testing
