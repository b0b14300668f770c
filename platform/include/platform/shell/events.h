#pragma once
// Events from the native side: every "...-changed" and "...-event" goes
// through one EventEmitter, which sends it to the pages (all windows, or the
// window with one label) and to the in-app listeners of its name.
//
//   inline constexpr platform::shell::Event<ModelStateEvent> kModelState{"model-state-changed"};
//   emitter.emit(kModelState, payload);            // every window
//   emitter.emit_to("main", kModelState, payload);  // the window labelled "main"
//   auto id = emitter.listen(kModelState, [](ModelStateEvent e) { ... });
//
// Payloads become JSON through nlohmann's to_json (and come back through
// from_json for typed listeners). In-app listeners hear every emit of their
// name whatever its target, synchronously on the emitting thread, in the order
// they were added; they must be quick (post longer work elsewhere). A listener
// may emit, listen or unlisten. A listener that throws is reported as a panic
// and the others still run. Emitting never fails: a window that is gone
// misses the event.
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/events_fwd.h"

namespace platform::shell {

// Every window, or the window with one label.
struct EventTarget {
    std::optional<std::string> label;
    static EventTarget all() { return {}; }
    static EventTarget window(std::string label) { return {std::move(label)}; }
    bool operator==(const EventTarget&) const = default;
};

using ListenerId = std::uint64_t;
using Listener = std::function<void(const nlohmann::json& payload)>;

class EventEmitter {
public:
    virtual ~EventEmitter() = default;

    virtual void emit_json(const EventTarget& target, std::string_view name, nlohmann::json payload) = 0;
    virtual ListenerId listen_json(std::string name, Listener fn) = 0;
    // Unknown or already removed ids are ignored.
    virtual void unlisten(ListenerId id) = 0;

    template <class T>
    void emit(const Event<T>& event, const T& payload) {
        emit_json(EventTarget::all(), event.name, nlohmann::json(payload));
    }
    template <class T>
    void emit_to(std::string label, const Event<T>& event, const T& payload) {
        emit_json(EventTarget::window(std::move(label)), event.name, nlohmann::json(payload));
    }
    // Untyped names, for events without a payload record.
    void emit(std::string_view name, nlohmann::json payload = nullptr) {
        emit_json(EventTarget::all(), name, std::move(payload));
    }
    void emit_to(std::string label, std::string_view name, nlohmann::json payload = nullptr) {
        emit_json(EventTarget::window(std::move(label)), name, std::move(payload));
    }

    // The listener gets the payload decoded as T; a payload that does not
    // decode is logged and skipped.
    template <class T, class F>
        requires std::invocable<F&, T>
    ListenerId listen(const Event<T>& event, F fn) {
        std::string name(event.name);
        return listen_json(name, [fn = std::move(fn), name](const nlohmann::json& j) {
            std::optional<T> value;
            try {
                value = j.get<T>();
            } catch (const std::exception& e) {
                log_undecodable(name, e.what());
                return;
            }
            fn(std::move(*value));
        });
    }
    ListenerId listen(std::string name, Listener fn) { return listen_json(std::move(name), std::move(fn)); }

private:
    static void log_undecodable(const std::string& name, const char* what);
};

// The table of in-app listeners that every emitter keeps.
class ListenerSet {
public:
    ListenerId add(std::string name, Listener fn);
    void remove(ListenerId id);
    // Calls each listener of `name` (outside the lock).
    void dispatch(std::string_view name, const nlohmann::json& payload) const;

private:
    struct Entry {
        ListenerId id;
        std::string name;
        std::shared_ptr<Listener> fn;
    };
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    ListenerId next_ = 1;
};

}  // namespace platform::shell
