#pragma once
// The system-wide key listener: an event tap at the head of the desktop's
// taps, on a thread of its own. It tracks which modifier keys are down (left
// and right apart), turns key, modifier and mouse-button events into
// KeyEvents on an unbounded channel, and drops the key events of hotkeys its
// user marked as blocked. It lives until its handle is released.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <variant>

#include "platform/base/channel.h"
#include "platform/input/desktop.h"
#include "platform/input/orvik_keys.h"

namespace orvik_keys {

struct KeyEvent {
    enum class Kind { key, modifier_change };
    Kind kind = Kind::key;
    std::uint32_t changed_flag = 0;  // the one Modifiers flag of a modifier change
    Modifiers modifiers;             // the state in force for the event, fn from the event
    std::optional<Key> key;          // none for a modifier change
    bool is_key_down = false;
    bool operator==(const KeyEvent&) const = default;
};

// A shared, lock-protected set of hotkeys whose key events the listener
// drops. Filled by the listener's user; the listener only reads it and
// follows its changes.
class BlockedHotkeys {
public:
    using Set = std::unordered_set<Hotkey, HotkeyHash>;
    void replace(Set hotkeys);
    Set snapshot() const;
    // Calls `test` on each hotkey under the lock until it returns true.
    bool any(const std::function<bool(const Hotkey&)>& test) const;
    // Called after each replace, on the replacing thread, outside the lock.
    int subscribe(std::function<void()> on_change);
    void unsubscribe(int id);

private:
    mutable std::mutex mu_;
    Set set_;
    std::mutex obs_mu_;
    int next_id_ = 1;
    std::vector<std::pair<int, std::function<void()>>> observers_;
};

class KeyListener {
public:
    enum class Recv { event, timed_out, disconnected };
    struct Next {
        Recv status;
        std::optional<KeyEvent> event;
    };

    KeyListener(const KeyListener&) = delete;
    KeyListener& operator=(const KeyListener&) = delete;
    // Stops the tap and joins its thread.
    ~KeyListener();

    std::optional<KeyEvent> try_recv();
    // Since when its events were heard, where that was before it started
    // (the desktop's keys heard early in the start).
    std::optional<std::chrono::steady_clock::time_point> heard_since() const { return heard_since_; }
    Next recv_timeout(std::chrono::steady_clock::time_point deadline);

    struct Shared;

private:
    friend std::expected<std::unique_ptr<KeyListener>, Error> start_listener(
        platform::input::Desktop&, std::shared_ptr<BlockedHotkeys>);
    KeyListener() = default;
    platform::Receiver<KeyEvent> events_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::shared_ptr<BlockedHotkeys> blocked_;
    std::optional<std::chrono::steady_clock::time_point> heard_since_;
};

// Starts a listener on `desktop`; blocks until its tap runs or failed.
// Errors: kind 1 without input access, kind 2 when the tap cannot be made.
std::expected<std::unique_ptr<KeyListener>, Error> start_listener(platform::input::Desktop& desktop,
                                                                  std::shared_ptr<BlockedHotkeys> blocked = {});

}  // namespace orvik_keys
