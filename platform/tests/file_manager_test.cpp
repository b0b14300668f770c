// Showing a file in the file manager over a private session bus, with a
// scripted FileManager1 service that records what it was asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/shell/file_manager.h"
#include "platform/testing/session_bus.h"
#include "platform/testing/xvfb.h"

namespace {

// Runs a D-Bus service on a thread of its own and checks what platform::shell::show_items sends it
// and returns. The test reaches the service through the bus address it puts in the environment.
// Each call is handled on the service's loop thread, which stores the URIs under a mutex for the
// test thread to read back.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// Owns org.freedesktop.FileManager1 on the bus at `address` until destroyed.
class FakeFileManager {
public:
    explicit FakeFileManager(const std::string& address) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::atomic<int> ready{0};
        thread_ = std::thread([this, address, &ready] {
            // GDBus delivers an object's calls to the context that was the thread's default at
            // registration, so this push comes first; otherwise on_call would not be dispatched by
            // loop_.
            g_main_context_push_thread_default(context_);
            bus_ = g_dbus_connection_new_for_address_sync(
                address.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeFileManager::on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so a caller that finds the name owned also
            // finds the object.
            g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                              this, nullptr, nullptr);
            g_dbus_node_info_unref(info);
            GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.FileManager1", 0u),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
            // The constructor spins on this local flag, so the reference stays valid until the
            // store, the thread's last use of it. A call arriving before the loop runs waits in
            // the context.
            ready = 1;
            g_main_loop_run(loop_);
            g_dbus_connection_close_sync(bus_, nullptr, nullptr);
            g_object_unref(bus_);
            g_main_context_pop_thread_default(context_);
        });
        while (!ready) std::this_thread::yield();
    }
    ~FakeFileManager() {
        // Queued as a source on the loop's own context, so the quit runs inside the loop and is
        // not lost if the loop has yet to start.
        g_main_context_invoke(context_, [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
        }, loop_);
        // The thread still uses the context and the connection on its way out, so both unrefs wait
        // for the join.
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    std::vector<std::string> shown() {
        std::lock_guard lk(mu_);
        return shown_;
    }

private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        GDBusMethodInvocation* inv, gpointer self) {
        auto* me = static_cast<FakeFileManager*>(self);
        GVariantIter* it = nullptr;
        const gchar* startup = nullptr;
        // The iterator is ours to free, while the "&s" strings are borrowed from params; push_back
        // copies them.
        g_variant_get(params, "(as&s)", &it, &startup);
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(it, "&s", &uri)) {
            std::lock_guard lk(me->mu_);
            me->shown_.push_back(uri);
        }
        g_variant_iter_free(it);
        // Replying after the URIs are stored means a caller that waited for the reply finds them
        // in shown().
        g_dbus_method_invocation_return_value(inv, nullptr);
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> shown_;
};

TEST(FileManager, ShowsTheFileSelectedOrSaysWhyNot) {
    platform::testing::PrivateSessionBus bus;
    ASSERT_TRUE(bus.ok());
    using Vars = std::map<std::string, std::optional<std::string>>;
    platform::testing::ScopedEnv env(Vars{{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    // Nobody owns the name yet.
    EXPECT_FALSE(platform::shell::show_items("/tmp/a b.zip"));
    {
        FakeFileManager fm(bus.address());
        ASSERT_TRUE(platform::shell::show_items("/tmp/a b.zip"));
        EXPECT_EQ(fm.shown(), std::vector<std::string>{"file:///tmp/a%20b.zip"});
        // The service is still running here, so the refusal comes from the path not being
        // absolute.
        EXPECT_FALSE(platform::shell::show_items("relative.zip"));
    }
    platform::testing::ScopedEnv gone(Vars{{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus")}});
    EXPECT_FALSE(platform::shell::show_items("/tmp/a b.zip"));
}

}  // namespace
