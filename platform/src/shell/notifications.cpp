/*
 * Shows desktop notices over the session bus from a thread of its own, and calls back when one is
 * opened or could not be shown. notify hands the notice to that thread's main context; there send
 * connects if needed and calls Notify without waiting, the reply handler records the id, and
 * on_signal uses the id to find the function to run on a click. The connection, the last id and
 * the click handlers belong to that thread and carry no lock.
 */
#include "platform/shell/notifications.h"

#include <gio/gio.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/base/log.h"
#include "platform/system/main_context.h"

namespace platform::shell {

namespace {

constexpr std::string_view kTarget = "platform::shell::notifications";
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
// A service the bus starts for the first notice may take a while to answer.
constexpr int kCallBoundMs = 10000;

class BusNotifier final : public Notifier {
public:
    void notify(Notice notice) override {
        std::call_once(started_, [this] {
            thread_ = system::run_loop_thread("notices", ctx_, loop_);
        });
        // The main context passes a single pointer, so the notice travels on the heap; the destroy
        // function frees it whether or not the call ran.
        auto* task = new Notice(std::move(notice));
        struct Call {
            BusNotifier* self;
            Notice* notice;
        };
        g_main_context_invoke_full(
            ctx_, G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                auto* c = static_cast<Call*>(p);
                c->self->send(std::move(*c->notice));
                return G_SOURCE_REMOVE;
            },
            new Call{this, task},
            [](gpointer p) {
                auto* c = static_cast<Call*>(p);
                delete c->notice;
                delete c;
            });
    }

private:
    // On the notifier's thread from here on.

    bool connect() {
        // A failed attempt leaves bus_ null, so the next notice tries again.
        if (bus_) return true;
        GError* e = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
        if (address) {
            bus_ = g_dbus_connection_new_for_address_sync(
                address,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &e);
            g_free(address);
        }
        if (!bus_) {
            log::info(kTarget, "no notice can be shown: no session bus ({})", e ? e->message : "unknown");
            if (e) g_error_free(e);
            return false;
        }
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        // GLib delivers signals to the context that is the calling thread's default at this
        // moment, so subscribing from another thread would move on_signal off this one.
        for (const char* member : {"ActionInvoked", "NotificationClosed"})
            g_dbus_connection_signal_subscribe(bus_, kName, kIface, member, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               &BusNotifier::on_signal, this, nullptr);
        return true;
    }

    void send(Notice n) {
        if (!connect()) {
            if (n.on_unshown) n.on_unshown();
            return;
        }
        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        // Actions come as pairs of key and label, and "default" is the key for a click on the
        // notice itself. With no label there is no pair, and nothing would trigger on_open.
        if (!n.open_label.empty()) {
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", n.open_label.c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        if (!n.desktop_entry.empty())
            g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(n.desktop_entry.c_str()));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
        // shown_ asks the server to replace that notice, 0 asks for a new one, and -1 leaves the
        // display time to the server. Building the value uses up both builders, and the call takes
        // over the floating result, so nothing is freed here.
        GVariant* params = g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), shown_, n.icon.c_str(),
                                         n.summary.c_str(), n.body.c_str(), &actions, &hints, -1);
        // Owned by the call: the reply handler frees it on success and failure alike.
        auto* pending = new Pending{this, std::move(n.on_open), std::move(n.on_unshown), std::move(n.summary)};
        g_dbus_connection_call(
            bus_, kName, kPath, kIface, "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallBoundMs,
            nullptr,
            [](GObject* source, GAsyncResult* res, gpointer p) {
                auto* pending = static_cast<Pending*>(p);
                GError* e = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &e);
                if (!reply) {
                    log::info(kTarget, "the notice «{}» was not shown: {}", pending->summary, e ? e->message : "unknown");
                    if (e) g_error_free(e);
                    if (pending->on_unshown) pending->on_unshown();
                } else {
                    guint32 id = 0;
                    g_variant_get(reply, "(u)", &id);
                    g_variant_unref(reply);
                    log::info(kTarget, "the notice «{}» is shown ({})", pending->summary, id);
                    auto* self = pending->self;
                    // If the server answers 7, the next notice sent after this names 7 as the one
                    // to replace, and a click on 7 finds the function stored below.
                    self->shown_ = id;
                    if (pending->on_open) self->opens_[id] = std::move(pending->on_open);
                }
                delete pending;
            },
            pending);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                          GVariant* params, gpointer p) {
        auto* self = static_cast<BusNotifier*>(p);
        guint32 id = 0;
        if (g_strcmp0(member, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
            const gchar* key = nullptr;
            g_variant_get(params, "(u&s)", &id, &key);
            auto it = self->opens_.find(id);
            // Signals can also concern notices of other programs, so an id not stored here is
            // passed over.
            if (it == self->opens_.end() || g_strcmp0(key, "default") != 0) return;
            log::info(kTarget, "the notice {} was opened", id);
            // The copy stays alive even if the entry is erased while it runs. It runs on the
            // notifier's thread and holds up further notices until it returns.
            auto open = it->second;
            open();
        } else if (g_strcmp0(member, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
            guint32 reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            self->opens_.erase(id);
            // A closed notice cannot be replaced, so the next one starts afresh with 0.
            if (self->shown_ == id) self->shown_ = 0;
        }
    }

    struct Pending {
        BusNotifier* self;
        std::function<void()> on_open;
        std::function<void()> on_unshown;
        std::string summary;
    };

    std::once_flag started_;
    GMainContext* ctx_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(ctx_, FALSE);
    std::thread thread_;
    GDBusConnection* bus_ = nullptr;
    guint32 shown_ = 0;  // the notice shown last, which the next replaces
    std::map<guint32, std::function<void()>> opens_;
};

}  // namespace

// The empty deleter keeps the notifier from being destroyed at exit, where a std::thread member
// that is still joinable would call std::terminate.
std::shared_ptr<Notifier> desktop_notifier() {
    // Lives as long as the process: its thread serves the desktop's answers.
    static const auto notifier = std::shared_ptr<Notifier>(new BusNotifier(), [](Notifier*) {});
    return notifier;
}

}  // namespace platform::shell
