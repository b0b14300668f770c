#pragma once
// For the fixtures that stand in for a desktop service on a private session
// bus: a thread of their own running a GLib main context, a connection to the
// bus, one object exported from introspection XML and a well-known name owned
// (not queued for). The vtable's calls run on that thread; `bus()` serves
// calls from any thread. Stopped, unexported and closed when it goes.
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace platform::testing {

class BusService {
public:
    BusService(const std::string& bus_address, const char* name, const char* path, const char* xml,
               const GDBusInterfaceVTable* vtable, void* data);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    bool ok() const { return error_.empty(); }
    // What failed: the connection, the export or the name.
    const std::string& error() const { return error_; }
    GDBusConnection* bus() const { return bus_; }

private:
    void run(const std::string& address, const char* name, const char* path, const char* xml,
             const GDBusInterfaceVTable* vtable, void* data);

    GMainContext* context_ = g_main_context_new();
    GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    std::string error_;
    std::mutex mu_;
    std::condition_variable ready_changed_;
    bool ready_ = false;
    std::thread thread_;
};

}  // namespace platform::testing
