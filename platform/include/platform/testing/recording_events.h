#pragma once
// For tests: an EventEmitter that records every emit (target, name, payload)
// and still runs the in-app listeners, like the shell does.
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/events.h"

namespace platform::testing {

struct EmittedEvent {
    shell::EventTarget target;
    std::string name;
    nlohmann::json payload;
};

class RecordingEmitter final : public shell::EventEmitter {
public:
    void emit_json(const shell::EventTarget& target, std::string_view name, nlohmann::json payload) override {
        {
            std::lock_guard lk(mu_);
            events_.push_back({target, std::string(name), payload});
        }
        listeners_.dispatch(name, payload);
    }
    shell::ListenerId listen_json(std::string name, shell::Listener fn) override {
        return listeners_.add(std::move(name), std::move(fn));
    }
    void unlisten(shell::ListenerId id) override { listeners_.remove(id); }

    std::vector<EmittedEvent> events() const {
        std::lock_guard lk(mu_);
        return events_;
    }
    // The payloads emitted under `name`, in order.
    std::vector<nlohmann::json> payloads(std::string_view name) const {
        std::lock_guard lk(mu_);
        std::vector<nlohmann::json> out;
        for (const auto& e : events_)
            if (e.name == name) out.push_back(e.payload);
        return out;
    }
    // The names emitted, in order.
    std::vector<std::string> names() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.name);
        return out;
    }
    void clear() {
        std::lock_guard lk(mu_);
        events_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<EmittedEvent> events_;
    shell::ListenerSet listeners_;
};

}  // namespace platform::testing
