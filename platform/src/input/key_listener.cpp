#include "platform/input/key_listener.h"

#include <vector>

#include "platform/base/thread.h"

namespace orvik_keys {
namespace et = platform::input::event_type;
namespace fl = platform::input::flag;
using platform::input::TapEvent;
using platform::input::TapVerdict;

// ---- blocked hotkeys -------------------------------------------------------

void BlockedHotkeys::replace(Set hotkeys) {
    {
        std::lock_guard lk(mu_);
        set_ = std::move(hotkeys);
    }
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lk(obs_mu_);
        for (auto& [id, fn] : observers_) calls.push_back(fn);
    }
    for (auto& fn : calls) fn();
}

BlockedHotkeys::Set BlockedHotkeys::snapshot() const {
    std::lock_guard lk(mu_);
    return set_;
}

bool BlockedHotkeys::any(const std::function<bool(const Hotkey&)>& test) const {
    std::lock_guard lk(mu_);
    for (const auto& h : set_)
        if (test(h)) return true;
    return false;
}

int BlockedHotkeys::subscribe(std::function<void()> on_change) {
    std::lock_guard lk(obs_mu_);
    observers_.emplace_back(next_id_, std::move(on_change));
    return next_id_++;
}

void BlockedHotkeys::unsubscribe(int id) {
    std::lock_guard lk(obs_mu_);
    std::erase_if(observers_, [&](const auto& o) { return o.first == id; });
}

// ---- the tap ---------------------------------------------------------------

namespace {

// Mouse down/up, key down/up and flags changed.
constexpr std::uint64_t kListenerMask = 0x06001C1E;

struct Group {
    std::uint64_t flag;
    std::uint32_t left, right;
};
constexpr Group kGroups[] = {
    {fl::kControl, Modifiers::kCtrlLeft, Modifiers::kCtrlRight},
    {fl::kShift, Modifiers::kShiftLeft, Modifiers::kShiftRight},
    {fl::kCommand, Modifiers::kCmdLeft, Modifiers::kCmdRight},
    {fl::kOption, Modifiers::kOptionLeft, Modifiers::kOptionRight},
};

std::uint32_t resync(std::uint32_t tracked, std::uint64_t flags) {
    for (const auto& g : kGroups)
        if (!(flags & g.flag)) tracked &= ~(g.left | g.right);
    for (const auto& g : kGroups)
        if ((flags & g.flag) && !(tracked & (g.left | g.right))) tracked |= g.left;
    return tracked;
}

std::uint32_t modifier_flag_of_code(std::uint16_t code) {
    switch (code) {
        case 54: return Modifiers::kCmdRight;
        case 55: return Modifiers::kCmdLeft;
        case 56: return Modifiers::kShiftLeft;
        case 58: return Modifiers::kOptionLeft;
        case 59: return Modifiers::kCtrlLeft;
        case 60: return Modifiers::kShiftRight;
        case 61: return Modifiers::kOptionRight;
        case 62: return Modifiers::kCtrlRight;
        case 63: return Modifiers::kFn;
        default: return 0;
    }
}

}  // namespace

struct KeyListener::Shared {
    std::mutex mu;  // the tap state's lock, held for a whole callback
    platform::Sender<KeyEvent> sender;
    std::shared_ptr<BlockedHotkeys> blocked;
    std::uint32_t tracked = 0;

    std::atomic<bool> running{true};
    std::mutex tap_mu;
    platform::input::EventTap* tap = nullptr;  // while the tap thread holds one
    bool stop_requested = false;

    Modifiers effective(std::uint64_t flags) const {
        std::uint32_t m = tracked & ~Modifiers::kFn;
        if (flags & fl::kFn) m |= Modifiers::kFn;
        return Modifiers{m};
    }
    bool blocked_match(const std::optional<Key>& key, Modifiers mods) const {
        if (!blocked) return false;
        return blocked->any([&](const Hotkey& h) { return h.key == key && h.modifiers.matches(mods); });
    }
    void send(KeyEvent ev) { sender.send(std::move(ev)); }

    TapVerdict callback(platform::input::EventTap& tap_ref, platform::input::Desktop& desktop, const TapEvent& ev) {
        std::lock_guard lk(mu);
        if (ev.type == et::kTapDisabledByTimeout || ev.type == et::kTapDisabledByUserInput) {
            tap_ref.enable();
            tracked = resync(tracked, desktop.modifier_flags());
            return TapVerdict::pass;
        }
        if (ev.type == et::kFlagsChanged) {
            const std::uint32_t changed = modifier_flag_of_code(ev.key_code);
            if (ev.key_code >= 54 && ev.key_code <= 63 && ev.key_code != 57 && changed) {
                const bool press = !(tracked & changed);
                if (press) tracked |= changed;
                else tracked &= ~changed;
                const Modifiers mods = effective(ev.flags);
                bool drop = press && blocked_match(std::nullopt, mods);
                send({KeyEvent::Kind::modifier_change, changed, mods, std::nullopt, press});
                return drop ? TapVerdict::drop : TapVerdict::pass;
            }
            if (auto key = key_from_key_code(ev.key_code)) {
                const Modifiers mods = effective(ev.flags);
                const bool drop = blocked_match(key, mods);
                send({KeyEvent::Kind::key, 0, mods, key, (ev.flags & fl::kCapsLock) != 0});
                return drop ? TapVerdict::drop : TapVerdict::pass;
            }
            return TapVerdict::pass;
        }
        tracked = resync(tracked, ev.flags);
        const Modifiers mods = effective(ev.flags);
        switch (ev.type) {
            case et::kLeftMouseDown:
            case et::kLeftMouseUp:
                if (!mods.empty())
                    send({KeyEvent::Kind::key, 0, mods, Key::MouseLeft, ev.type == et::kLeftMouseDown});
                return TapVerdict::pass;
            case et::kRightMouseDown:
            case et::kRightMouseUp:
                if (!mods.empty())
                    send({KeyEvent::Kind::key, 0, mods, Key::MouseRight, ev.type == et::kRightMouseDown});
                return TapVerdict::pass;
            case et::kOtherMouseDown:
            case et::kOtherMouseUp: {
                std::optional<Key> key;
                if (ev.button == 2) key = Key::MouseMiddle;
                else if (ev.button == 3) key = Key::MouseX1;
                else if (ev.button == 4) key = Key::MouseX2;
                if (key) send({KeyEvent::Kind::key, 0, mods, key, ev.type == et::kOtherMouseDown});
                return TapVerdict::pass;
            }
            case et::kKeyDown:
            case et::kKeyUp: {
                auto key = key_from_key_code(ev.key_code);
                if (!key) return TapVerdict::pass;
                const bool drop = blocked_match(key, mods);
                send({KeyEvent::Kind::key, 0, mods, key, ev.type == et::kKeyDown});
                return drop ? TapVerdict::drop : TapVerdict::pass;
            }
            default: return TapVerdict::pass;
        }
    }
};

namespace {

// What the desktop may hold ahead of time for a blocked set: every hotkey
// with a key that has a virtual key code.
std::vector<platform::input::DropCandidate> drop_candidates(const BlockedHotkeys& blocked) {
    std::vector<platform::input::DropCandidate> out;
    for (const auto& h : blocked.snapshot()) {
        if (!h.key) continue;
        if (auto code = key_code_of(*h.key)) out.push_back({*code, h.modifiers.bits});
    }
    return out;
}

struct SetupResult {
    bool ok = false;
    std::string failure;
    std::optional<std::chrono::steady_clock::time_point> heard_since;
};

}  // namespace

std::expected<std::unique_ptr<KeyListener>, Error> start_listener(platform::input::Desktop& desktop,
                                                                  std::shared_ptr<BlockedHotkeys> blocked) {
    if (!desktop.input_access_trusted()) return std::unexpected(Error(Error::Kind::accessibility_not_granted));
    auto [tx, rx] = platform::make_channel<KeyEvent>();
    auto shared = std::make_shared<KeyListener::Shared>();
    shared->sender = std::move(tx);
    shared->blocked = blocked;
    auto [setup_tx, setup_rx] = platform::make_channel<SetupResult>();

    std::thread thread = platform::spawn_named(
        "orvik-keys-tap", [shared, &desktop, setup_tx = std::move(setup_tx)]() mutable {
            auto tap_or = desktop.create_tap(
                platform::input::TapPlacement::head, kListenerMask,
                [shared, &desktop](const TapEvent& ev) -> TapVerdict {
                    std::lock_guard lk(shared->tap_mu);
                    if (!shared->tap) return TapVerdict::pass;
                    return shared->callback(*shared->tap, desktop, ev);
                });
            if (!tap_or) {
                setup_tx.send({false, tap_or.error(), std::nullopt});
                return;
            }
            std::unique_ptr<platform::input::EventTap> tap = std::move(*tap_or);
            int sub = 0;
            {
                std::lock_guard lk(shared->tap_mu);
                shared->tap = tap.get();
                if (shared->stop_requested) tap->stop();
            }
            if (shared->blocked) {
                auto* blocked_set = shared->blocked.get();
                tap->set_drop_candidates(drop_candidates(*blocked_set));
                sub = blocked_set->subscribe([shared, blocked_set] {
                    std::lock_guard lk(shared->tap_mu);
                    if (shared->tap) shared->tap->set_drop_candidates(drop_candidates(*blocked_set));
                });
            }
            setup_tx.send({true, {}, tap->heard_since()});
            setup_tx.reset();
            while (shared->running.load()) {
                tap->run();
                if (!tap->valid()) break;
            }
            if (shared->blocked) shared->blocked->unsubscribe(sub);
            {
                std::lock_guard lk(shared->tap_mu);
                shared->tap = nullptr;
            }
            tap.reset();
            // The event channel closes with the last sender.
            std::lock_guard lk(shared->mu);
            shared->sender.reset();
        });

    auto result = setup_rx.recv();
    if (!result || !result->ok) {
        thread.detach();
        return std::unexpected(Error(Error::Kind::event_tap_creation,
                                     result ? result->failure : "Event tap thread terminated unexpectedly"));
    }
    std::unique_ptr<KeyListener> listener(new KeyListener());
    listener->events_ = std::move(rx);
    listener->shared_ = std::move(shared);
    listener->thread_ = std::move(thread);
    listener->blocked_ = std::move(blocked);
    listener->heard_since_ = result->heard_since;
    return listener;
}

KeyListener::~KeyListener() {
    if (shared_) {
        shared_->running.store(false);
        std::lock_guard lk(shared_->tap_mu);
        shared_->stop_requested = true;
        if (shared_->tap) shared_->tap->stop();
    }
    if (thread_.joinable()) thread_.join();
}

std::optional<KeyEvent> KeyListener::try_recv() { return events_.try_recv(); }

KeyListener::Next KeyListener::recv_timeout(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    bool timed_out = false;
    auto ev = events_.recv_for(deadline > now ? deadline - now : std::chrono::nanoseconds(0), &timed_out);
    if (ev) return {Recv::event, std::move(ev)};
    if (timed_out) return {Recv::timed_out, std::nullopt};
    // recv_for with zero time-out reports an empty open channel as not ready.
    if (!events_.closed()) return {Recv::timed_out, std::nullopt};
    return {Recv::disconnected, std::nullopt};
}

}  // namespace orvik_keys
