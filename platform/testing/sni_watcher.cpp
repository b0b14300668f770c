/*
 * Plays the tray's watcher on a given bus, and then acts as the tray itself towards the item that
 * registered. Registrations arrive in on_call on the service's side and are appended to a list
 * under a mutex, which wakes wait_for_item. The query methods take the newest entry from that list
 * and make blocking D-Bus calls to it over the service's own connection. Menu methods first read
 * the item's Menu property to find the object to call. Failures come back as error text in
 * std::expected, so a caller normally waits for an item before it asks for anything.
 */
#include "platform/testing/sni_watcher.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>

#include "bus_service.h"

namespace platform::testing {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";
// In milliseconds: an item that does not answer within 5 seconds turns into an error instead of a
// hang.
constexpr int kCallBound = 5000;

// Takes over the error and frees it; a null one gives a fixed text.
std::string take_error(GError* e) {
    std::string t = e ? e->message : "unknown D-Bus error";
    if (e) g_error_free(e);
    return t;
}

// Strings and object paths come back bare, anything else in GVariant's text form without type
// marks, so a boolean reads "true". The bare path matters: printed, '/Menu' would keep its quotes
// and menu_of_newest() could not use it as a path.
std::string as_text(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    gchar* p = g_variant_print(v, FALSE);
    std::string t = p;
    g_free(p);
    return t;
}

// Turns one (ia{sv}av) menu node into an item and does the same for its children, depth first. The
// layout stays the caller's; each reference taken here is dropped before the return.
ExportedMenuItem read_item(GVariant* layout) {
    ExportedMenuItem item;
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The @ forms give new references to the two containers, which are released at the end.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &props, &children);
    item.id = id;
    GVariantIter it;
    const gchar* key;
    GVariant* value;
    g_variant_iter_init(&it, props);
    // The key is borrowed from the dictionary, while the value is a new reference to be dropped in
    // each round. Keys that are not named below are passed over, and a missing key leaves the
    // item's default in place.
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        const std::string k = key;
        if (k == "label") item.label = g_variant_get_string(value, nullptr);
        else if (k == "type") item.type = g_variant_get_string(value, nullptr);
        else if (k == "enabled") item.enabled = g_variant_get_boolean(value);
        else if (k == "visible") item.visible = g_variant_get_boolean(value);
        else if (k == "toggle-type") item.toggle_type = g_variant_get_string(value, nullptr);
        else if (k == "toggle-state") item.toggle_state = g_variant_get_int32(value);
        else if (k == "shortcut" && g_variant_is_of_type(value, G_VARIANT_TYPE("aas"))) {
            GVariantIter outer;
            GVariant* keys;
            g_variant_iter_init(&outer, value);
            // One inner list for each key combination: [['Control', 'q']] becomes a single entry
            // holding two strings.
            while ((keys = g_variant_iter_next_value(&outer))) {
                std::vector<std::string> one;
                GVariantIter inner;
                const gchar* s;
                g_variant_iter_init(&inner, keys);
                while (g_variant_iter_next(&inner, "&s", &s)) one.emplace_back(s);
                item.shortcut.push_back(std::move(one));
                g_variant_unref(keys);
            }
        }
        g_variant_unref(value);
    }
    GVariantIter cit;
    GVariant* child;
    g_variant_iter_init(&cit, children);
    while ((child = g_variant_iter_next_value(&cit))) {
        // Each child is wrapped in a variant of its own, which has to be opened before it has the
        // layout that read_item expects.
        GVariant* inner = g_variant_get_variant(child);
        item.children.push_back(read_item(inner));
        g_variant_unref(inner);
        g_variant_unref(child);
    }
    g_variant_unref(props);
    g_variant_unref(children);
    return item;
}

}  // namespace

struct StatusNotifierWatcher::Impl {
    // Guards items, which on_call appends to while the query methods read it from other threads.
    // Mutable, so that const methods can lock and wait.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> items;  // bus name, object path

    // Only an item's registration changes anything here; a host's registration just gets the empty
    // reply.
    static void on_call(GDBusConnection* c, const gchar* sender, const gchar* path, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            // An object path of the caller, or a bus name with the usual path.
            std::string name = sender, object = arg;
            // With the sender ":1.7", the argument "/tray/item" is stored as (":1.7",
            // "/tray/item"), while "org.example.App" is stored as ("org.example.App",
            // "/StatusNotifierItem").
            if (object.empty() || object[0] != '/') {
                name = object;
                object = "/StatusNotifierItem";
            }
            {
                // The lock ends before the wake-up and the signal, so a woken waiter can take it
                // at once and no D-Bus work is done while holding it. Entries are kept in order of
                // arrival, which first() relies on.
                std::lock_guard lk(self->mu);
                self->items.emplace_back(name, object);
            }
            self->changed.notify_all();
            // No destination means a broadcast. Name and path are joined without a separator, the
            // same form that on_get and items() use.
            g_dbus_connection_emit_signal(c, nullptr, path, kWatcherName, "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", (name + object).c_str()), nullptr);
        }
        // A null value is sent as the empty tuple, which fits both methods since neither declares
        // a result.
        g_dbus_method_invocation_return_value(inv, nullptr);
    }
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string_view p = property;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        // What is left is the list of registered items, the third property in the XML.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        std::lock_guard lk(self->mu);
        for (const auto& [n, o] : self->items) g_variant_builder_add(&b, "s", (n + o).c_str());
        return g_variant_builder_end(&b);
    }

    // Gives the item that registered last, despite the name. It is a copy, so it stays valid after
    // the lock is released and while more items register.
    std::expected<std::pair<std::string, std::string>, std::string> first() const {
        if (!service->ok()) return std::unexpected(service->error());
        std::lock_guard lk(mu);
        if (items.empty()) return std::unexpected(std::string("no item has registered"));
        return items.back();
    }

    // Blocks until the reply, an error or the time bound. A floating args is consumed by the call,
    // and the reply belongs to the caller, who must unref it. With a reply type given, an answer
    // of another type is an error; null accepts any.
    std::expected<GVariant*, std::string> call(const std::string& name, const std::string& path, const char* iface,
                                                const char* method, GVariant* args, const char* reply) const {
        GError* e = nullptr;
        GVariant* r = g_dbus_connection_call_sync(service->bus(), name.c_str(), path.c_str(), iface, method, args,
                                                  reply ? G_VARIANT_TYPE(reply) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallBound, nullptr, &e);
        if (!r) return std::unexpected(take_error(e));
        return r;
    }
    // One property of the newest item (the caller unrefs it).
    std::expected<GVariant*, std::string> property(const std::string& name) const;

    // Last: it stops before the rest goes.
    std::unique_ptr<BusService> service;
};

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& bus_address) : impl_(std::make_unique<Impl>()) {
    static const GDBusInterfaceVTable vtable{Impl::on_call, Impl::on_get, nullptr, {}};
    impl_->service =
        std::make_unique<BusService>(bus_address, kWatcherName, "/StatusNotifierWatcher", kWatcherXml, &vtable, impl_.get());
}

StatusNotifierWatcher::~StatusNotifierWatcher() = default;

bool StatusNotifierWatcher::ok() const { return impl_->service->ok(); }

const std::string& StatusNotifierWatcher::error() const { return impl_->service->error(); }

std::vector<std::string> StatusNotifierWatcher::items() const {
    std::lock_guard lk(impl_->mu);
    std::vector<std::string> out;
    for (const auto& [n, o] : impl_->items) out.push_back(n + o);
    return out;
}

// Returns true at once if an item has registered before the call; false means the bound passed
// with the list still empty.
bool StatusNotifierWatcher::wait_for_item(std::chrono::milliseconds bound) const {
    std::unique_lock lk(impl_->mu);
    return impl_->changed.wait_for(lk, bound, [this] { return !impl_->items.empty(); });
}

std::expected<std::map<std::string, std::string>, std::string> StatusNotifierWatcher::item_properties() const {
    auto item = impl_->first();
    if (!item) return std::unexpected(item.error());
    auto r = impl_->call(item->first, item->second, "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
    if (!r) return std::unexpected(r.error());
    std::map<std::string, std::string> out;
    // The reply is a tuple around the dictionary, and this takes a new reference to the dictionary
    // inside.
    GVariant* all = g_variant_get_child_value(*r, 0);
    GVariantIter it;
    const gchar* key;
    GVariant* value;
    g_variant_iter_init(&it, all);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        out[key] = as_text(value);
        g_variant_unref(value);
    }
    g_variant_unref(all);
    g_variant_unref(*r);
    return out;
}

std::expected<GVariant*, std::string> StatusNotifierWatcher::Impl::property(const std::string& name) const {
    auto item = first();
    if (!item) return std::unexpected(item.error());
    auto r = call(item->first, item->second, "org.freedesktop.DBus.Properties", "Get",
                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    if (!r) return std::unexpected(r.error());
    GVariant* v = nullptr;
    // Unwraps the variant into a reference of its own, so the value outlives the reply that is
    // dropped next.
    g_variant_get(*r, "(v)", &v);
    g_variant_unref(*r);
    return v;
}

std::expected<std::string, std::string> StatusNotifierWatcher::item_property(const std::string& name) const {
    auto v = impl_->property(name);
    if (!v) return std::unexpected(v.error());
    std::string out = as_text(*v);
    g_variant_unref(*v);
    return out;
}

std::expected<std::vector<StatusNotifierWatcher::Pixmap>, std::string> StatusNotifierWatcher::icon_pixmaps() const {
    auto got = impl_->property("IconPixmap");
    if (!got) return std::unexpected(got.error());
    GVariant* v = *got;
    // Checked first, because the iteration below needs exactly this type; the error names the type
    // that came instead.
    if (!g_variant_is_of_type(v, G_VARIANT_TYPE("a(iiay)"))) {
        std::string type = g_variant_get_type_string(v);
        g_variant_unref(v);
        return std::unexpected("IconPixmap is of type " + type);
    }
    std::vector<Pixmap> out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &bytes)) {
        gsize n = 0;
        // The pointer belongs to the bytes variant, so the data is copied out before that is
        // released. With an element size of 1, n is the number of bytes.
        const auto* p = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        out.push_back({w, h, std::vector<std::uint8_t>(p, p + n)});
        g_variant_unref(bytes);
    }
    g_variant_unref(v);
    return out;
}

// The Menu property holds only an object path, so it is paired with the bus name of the item.
// first() and item_properties() each pick the newest item for themselves.
std::expected<std::pair<std::string, std::string>, std::string> StatusNotifierWatcher::menu_of_newest() const {
    auto item = impl_->first();
    if (!item) return std::unexpected(item.error());
    auto props = item_properties();
    if (!props) return std::unexpected(props.error());
    auto menu = props->find("Menu");
    if (menu == props->end()) return std::unexpected(std::string("the item has no menu"));
    return std::pair{item->first, menu->second};
}

std::expected<ExportedMenuItem, std::string> StatusNotifierWatcher::menu_layout() const {
    auto menu = menu_of_newest();
    if (!menu) return std::unexpected(menu.error());
    const gchar* none[] = {nullptr};
    // Parent 0 is the menu's root, depth -1 asks for the whole tree, and an empty list of names
    // asks for all properties.
    auto r = impl_->call(menu->first, menu->second, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
    if (!r) return std::unexpected(r.error());
    // Child 0 is the layout's revision number; child 1 is the root node.
    GVariant* layout = g_variant_get_child_value(*r, 1);
    auto out = read_item(layout);
    g_variant_unref(layout);
    g_variant_unref(*r);
    return out;
}

// The id is one from menu_layout(). The event carries a dummy integer as its data and 0 as its
// timestamp, and success means that the call was answered without an error.
std::expected<void, std::string> StatusNotifierWatcher::click(int id) const {
    auto menu = menu_of_newest();
    if (!menu) return std::unexpected(menu.error());
    auto r = impl_->call(menu->first, menu->second, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (!r) return std::unexpected(r.error());
    g_variant_unref(*r);
    return {};
}

// For the item's methods that take a screen position, so "Activate" with 10 and 20 calls
// Activate(10, 20).
std::expected<void, std::string> StatusNotifierWatcher::call_item(const std::string& method, int x, int y) const {
    auto item = impl_->first();
    if (!item) return std::unexpected(item.error());
    auto r = impl_->call(item->first, item->second, "org.kde.StatusNotifierItem", method.c_str(),
                         g_variant_new("(ii)", x, y), nullptr);
    if (!r) return std::unexpected(r.error());
    g_variant_unref(*r);
    return {};
}

}  // namespace platform::testing
