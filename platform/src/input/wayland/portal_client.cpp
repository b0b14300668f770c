#include "portal_client.h"

#include <future>
#include <memory>

#include "platform/system/main_context.h"

namespace platform::input::portal {

Client::~Client() {
    stop();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    if (bus_) g_object_unref(bus_);
    g_object_unref(cancellable_);
}

void Client::stop() {
    if (loop_ && thread_.joinable()) {
        system::quit_loop(ctx_, loop_);
        thread_.join();
    }
}

namespace {

std::expected<std::uint32_t, std::string> uint_property(GDBusConnection* bus, const char* iface, const char* name) {
    GErrorText err;
    GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err.e);
    if (!reply) return std::unexpected(err.text());
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    g_variant_unref(reply);
    std::expected<std::uint32_t, std::string> out = std::unexpected(std::string(name) + " is not a number");
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(inner);
    if (inner) g_variant_unref(inner);
    return out;
}

// A connection of its own to the session bus, and the version of the
// portal's `iface` there.
std::expected<std::uint32_t, std::string> connect(const char* iface, const std::string& what, GDBusConnection** bus) {
    GErrorText err;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err.e);
    if (!address) return std::unexpected("no session bus: " + err.text());
    *bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err.e);
    g_free(address);
    if (!*bus) return std::unexpected("no session bus: " + err.text());
    g_dbus_connection_set_exit_on_close(*bus, FALSE);
    auto v = uint_property(*bus, iface, "version");
    if (!v) return std::unexpected("the desktop offers no " + what + " portal (" + v.error() + ")");
    return v;
}

}  // namespace

std::expected<std::uint32_t, std::string> offered(const char* iface) {
    GDBusConnection* bus = nullptr;
    auto v = connect(iface, iface, &bus);
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    return v;
}

std::expected<std::uint32_t, std::string> Client::open(const char* iface, const std::string& what) {
    auto v = connect(iface, what, &bus_);
    if (!v) return v;
    std::string sender = g_dbus_connection_get_unique_name(bus_);
    sender.erase(0, 1);
    for (auto& c : sender)
        if (c == '.') c = '_';
    sender_ = sender;
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    thread_ = system::run_loop_thread("portal", ctx_, loop_);
    return v;
}

std::optional<std::uint32_t> Client::property(const char* iface, const char* name) {
    auto v = uint_property(bus_, iface, name);
    if (!v) return std::nullopt;
    return *v;
}

std::string Client::next_token() { return "vokra" + std::to_string(++tokens_); }

void Client::on_thread(std::function<void()> fn) { system::invoke_and_wait(ctx_, std::move(fn)); }

// The answer of one request: (response, results) from its Response
// signal, or from cancel().
struct Pending {
    std::promise<std::pair<guint32, GVariant*>> answer;
    std::atomic<bool> done{false};
    void settle(guint32 response, GVariant* results) {
        if (done.exchange(true)) {
            if (results) g_variant_unref(results);
            return;
        }
        answer.set_value({response, results});
    }
};

namespace {
// Not a response of the portal's: the request was cancelled here.
constexpr guint32 kCancelled = 100;
}  // namespace

void Client::cancel() {
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lk(pending_mu_);
        cancelled_ = true;
        pending = pending_;
    }
    g_cancellable_cancel(cancellable_);
    if (pending) pending->settle(kCancelled, nullptr);
}

std::expected<GVariant*, std::string> Client::request(const char* iface, const char* method, const std::string& token,
                                                      GVariant* params, std::chrono::seconds bound) {
    const std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    auto pending = std::make_shared<Pending>();
    auto* holder = new std::shared_ptr<Pending>(pending);
    guint sub = 0;
    on_thread([&] {
        sub = g_dbus_connection_signal_subscribe(
            bus_, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
                guint32 response = 2;
                GVariant* results = nullptr;
                g_variant_get(params, "(u@a{sv})", &response, &results);
                (*static_cast<std::shared_ptr<Pending>*>(p))->settle(response, results);
            },
            holder, [](gpointer p) { delete static_cast<std::shared_ptr<Pending>*>(p); });
    });
    bool cancelled;
    {
        std::lock_guard lk(pending_mu_);
        cancelled = cancelled_;
        if (!cancelled) pending_ = pending;
    }
    GErrorText err;
    GVariant* reply = nullptr;
    if (cancelled) g_variant_unref(g_variant_ref_sink(params));
    else
        reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, iface, method, params, G_VARIANT_TYPE("(o)"),
                                            G_DBUS_CALL_FLAGS_NONE, 30000, cancellable_, &err.e);
    std::expected<GVariant*, std::string> out = std::unexpected(std::string());
    if (cancelled) {
        out = std::unexpected(std::string("cancelled"));
    } else if (!reply) {
        out = std::unexpected(err.text());
    } else {
        g_variant_unref(reply);
        auto f = pending->answer.get_future();
        if (f.wait_for(bound) != std::future_status::ready) {
            out = std::unexpected(std::string("no answer in time"));
        } else {
            auto [response, results] = f.get();
            if (response == 0) {
                out = results;
            } else {
                if (results) g_variant_unref(results);
                out = std::unexpected(response == 1            ? std::string("the user declined")
                                      : response == kCancelled ? std::string("cancelled")
                                                               : "the portal answered " + std::to_string(response));
            }
        }
    }
    {
        std::lock_guard lk(pending_mu_);
        if (pending_ == pending) pending_.reset();
    }
    on_thread([&] { g_dbus_connection_signal_unsubscribe(bus_, sub); });
    return out;
}

std::expected<void, std::string> Client::call(const char* iface, const char* method, GVariant* params) {
    GErrorText err;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, iface, method, params, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err.e);
    if (!reply) return std::unexpected(err.text());
    g_variant_unref(reply);
    return {};
}

std::expected<std::string, std::string> Client::create_session(const char* iface, const std::string& what,
                                                               std::chrono::seconds bound,
                                                               const std::function<void(GVariantBuilder&)>& options,
                                                               GVariant** results) {
    const std::string token = next_token();
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
    if (options) options(opts);
    auto r = request(iface, "CreateSession", token, g_variant_new("(a{sv})", &opts), bound);
    if (!r) return std::unexpected("the " + what + " portal made no session: " + r.error());
    std::string session;
    const gchar* handle = nullptr;
    if (g_variant_lookup(*r, "session_handle", "&s", &handle) && handle) session = handle;
    if (results && !session.empty()) *results = g_variant_ref(*r);
    g_variant_unref(*r);
    if (session.empty()) return std::unexpected("the " + what + " portal gave no session");
    return session;
}

void Client::close_session(const std::string& session) {
    if (session.empty() || !bus_) return;
    if (GVariant* r = g_dbus_connection_call_sync(bus_, kPortal, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr))
        g_variant_unref(r);
}

}  // namespace platform::input::portal
