#pragma once
// The process-wide values of the input and paste layer, kept together in one
// object per application (so, one per process).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/input/desktop.h"

namespace paste_tx {
struct PasteTransaction;
}

namespace input {

struct LayerState {
    // Whether the cancel binding should be registered (a recording runs),
    // and whether it is; reconciliations run one at a time under the lock.
    std::atomic<bool> cancel_binding_wanted{false};
    std::mutex cancel_binding_mu;
    bool cancel_binding_registered = false;

    // The key-listener backend holds a running listener.
    std::atomic<bool> orvik_keys_listener_active{false};

    // Whole milliseconds on the application clock since this instant.
    std::chrono::steady_clock::time_point monotonic_anchor;
    // Until this mark the dispatch ignores the layer's own synthetic keys:
    // the virtual key codes in `synthetic_codes` (filled since the window
    // opened).
    std::atomic<std::uint64_t> synthetic_input_quiet_until_ms{0};
    std::mutex synthetic_mu;
    std::set<std::uint16_t> synthetic_codes;
    // Ordinary keystrokes of the user.
    std::atomic<std::uint64_t> typed_key_count{0};

    // A registered dictation binding is fn alone; the emoji-panel tap's
    // thread was started; the tap exists (set once).
    std::atomic<bool> fn_is_dictation_key{false};
    std::atomic<bool> fn_tap_started{false};
    std::atomic<bool> fn_tap_port{false};
    std::thread fn_tap_thread;
    std::mutex fn_tap_mu;
    platform::input::EventTap* fn_tap = nullptr;  // while the tap runs

    // clipboard::paste holds it for a whole paste.
    std::mutex paste_lock;
    // The newest reliable paste not yet finished through its settle path.
    std::mutex pending_mu;
    std::shared_ptr<paste_tx::PasteTransaction> pending_transaction;
    // Under pending_mu: the quit has finished the pending paste, and a paste
    // that comes after it is finished as soon as it is sent.
    bool pending_closed = false;
    // The settle threads, each with its "ended" mark.
    std::mutex settle_mu;
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> settle_threads;

    // The guards' threads.
    std::mutex guards_mu;
    std::vector<std::thread> guard_threads;

    // Ends the emoji-panel tap's thread and the guards (it never ends in the application;
    // `stopping` must be set first).
    void stop_threads() {
        {
            std::lock_guard lk(fn_tap_mu);
            if (fn_tap) fn_tap->stop();
        }
        if (fn_tap_thread.joinable()) fn_tap_thread.join();
        std::vector<std::thread> guards;
        {
            std::lock_guard lk(guards_mu);
            guards.swap(guard_threads);
        }
        for (auto& t : guards)
            if (t.joinable()) t.join();
    }
};

}  // namespace input
