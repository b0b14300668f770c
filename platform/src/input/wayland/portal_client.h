#pragma once
// A client of xdg-desktop-portal on the session bus: a connection of its
// own, a thread running its signal subscriptions, and the portal's request
// pattern (a method answers with a request object whose Response signal
// carries the results).
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform::input::portal {

inline constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct GErrorText {
    GError* e = nullptr;
    ~GErrorText() {
        if (e) g_error_free(e);
    }
    std::string text() const { return e ? e->message : "unknown error"; }
};

// The version of the portal's `iface` on the session bus, asked over a
// connection of its own that closes again.
std::expected<std::uint32_t, std::string> offered(const char* iface);

struct Pending;

class Client {
public:
    Client() = default;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects to the session bus and reads the version of the portal's
    // `iface`; the error says which is missing.
    std::expected<std::uint32_t, std::string> open(const char* iface, const std::string& what);

    GDBusConnection* bus() const { return bus_; }
    // A number property of the portal's `iface`; none when unreadable.
    std::optional<std::uint32_t> property(const char* iface, const char* name);
    std::string next_token();
    // Runs `fn` on the client's thread and waits for it.
    void on_thread(std::function<void()> fn);

    // Calls `method` of `iface` whose answer is the Response signal of its
    // request object (`token` is the request's handle_token): the results,
    // or why there are none.
    std::expected<GVariant*, std::string> request(const char* iface, const char* method, const std::string& token,
                                                  GVariant* params, std::chrono::seconds bound);
    // A session of the portal's `iface` (CreateSession): its handle, or why
    // there is none (`what` names the portal in the text). `options` adds
    // to the call's options; `results`, when given, receives the answer's
    // (the caller unrefs them).
    std::expected<std::string, std::string> create_session(
        const char* iface, const std::string& what, std::chrono::seconds bound,
        const std::function<void(GVariantBuilder&)>& options = {}, GVariant** results = nullptr);
    // A plain call of `iface`; the error text on failure.
    std::expected<void, std::string> call(const char* iface, const char* method, GVariant* params);
    // Closes a session of the portal's (best effort).
    void close_session(const std::string& session);
    // Ends the request waiting now, and every later one, with "cancelled"
    // (from any thread).
    void cancel();
    // Stops the thread; the subscriptions made on it must be gone.
    void stop();

private:
    GDBusConnection* bus_ = nullptr;
    GMainContext* ctx_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::string sender_;
    std::atomic<unsigned> tokens_{0};
    GCancellable* cancellable_ = g_cancellable_new();
    std::mutex pending_mu_;
    bool cancelled_ = false;
    std::shared_ptr<Pending> pending_;  // the request waiting now
};

}  // namespace platform::input::portal
