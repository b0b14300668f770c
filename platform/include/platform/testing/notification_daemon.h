#pragma once
// For tests: a notification service of our own on a private session bus
// (org.freedesktop.Notifications, as a desktop's session runs it). It keeps
// the notices a program sends and answers their ids, and clicks one as a
// user does (its default action, then closed). Stopped when it goes.
//
//   platform::testing::NotificationDaemon notices(desk.bus().address());
//   ASSERT_TRUE(notices.ok()) << notices.error();
//   ASSERT_TRUE(notices.wait_for(1, 30s));
//   notices.click(notices.received()[0].id);
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::testing {

class NotificationDaemon {
public:
    struct Received {
        std::uint32_t id = 0;
        std::uint32_t replaces = 0;
        std::string app_name, icon, summary, body;
        std::vector<std::string> actions;            // key, label, key, label, ...
        std::map<std::string, std::string> hints;    // string hints as they are, the others printed
    };

    explicit NotificationDaemon(const std::string& bus_address);
    ~NotificationDaemon();
    NotificationDaemon(const NotificationDaemon&) = delete;
    NotificationDaemon& operator=(const NotificationDaemon&) = delete;

    bool ok() const;
    const std::string& error() const;
    // Every notice received, in order.
    std::vector<Received> received() const;
    // Waits until `count` notices have come.
    bool wait_for(std::size_t count, std::chrono::milliseconds bound) const;
    // The user clicks the notice: its default action, then it closes.
    bool click(std::uint32_t id);
    // From now on a notice is received but answered with this D-Bus error
    // (a service that refuses, as one does past its limit); empty: shown.
    void refuse(std::string error_name);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
