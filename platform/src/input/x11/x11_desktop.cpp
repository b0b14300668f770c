// The desktop on X11. A tap reads XInput 2 raw key and button events from the
// root window on a connection of its own; raw events arrive whatever grabs
// are held. A tap cannot take an event out of X11's stream, so the keys it
// may drop are held ahead with synchronous passive grabs on a second
// connection: when one fires, the tap's verdict on the matching raw event
// decides whether the key is kept (the grab swallows it) or replayed to the
// focused window as if no grab existed. A lone modifier cannot be held that
// way without breaking it for every other key: it is reported and passed on.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/input/desktop.h"
#include "platform/input/session.h"
#include "platform/input/wayland.h"
#include "platform/input/orvik_keys.h"
#include "../focused_app.h"
#include "x11_keys.h"

namespace platform::input {
namespace {

constexpr const char* kTarget = "orvik_app_lib::platform::x11";
using orvik_keys::Modifiers;

// Flags word of the modifier keys held, plus the Caps Lock state.
struct HeldKeys {
    std::set<std::uint16_t> modifiers;  // virtual key codes 54..62
    bool caps_locked = false;

    std::uint64_t flags() const {
        std::uint64_t f = caps_locked ? flag::kCapsLock : 0;
        for (auto c : modifiers) {
            switch (c) {
                case key_code::kLeftShift:
                case key_code::kRightShift: f |= flag::kShift; break;
                case key_code::kLeftControl:
                case key_code::kRightControl: f |= flag::kControl; break;
                case key_code::kLeftOption:
                case key_code::kRightOption: f |= flag::kOption; break;
                case key_code::kLeftCommand:
                case key_code::kRightCommand: f |= flag::kCommand; break;
                default: break;
            }
        }
        return f;
    }
};

bool is_modifier_key(std::uint16_t code) { return code >= 54 && code <= 62 && code != key_code::kCapsLock; }

// The modifier keys among `keys` and the lock state right now.
HeldKeys held_of(Display* d, const x11::KeyMap& map, const x11::KeyBits& keys) {
    HeldKeys held;
    for (unsigned kc = 0; kc < 256; ++kc) {
        if (!x11::key_down(keys, kc)) continue;
        if (auto code = map.key_code(kc); code && is_modifier_key(*code)) held.modifiers.insert(*code);
    }
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) held.caps_locked = (state.locked_mods & LockMask) != 0;
    return held;
}

// The keys held on the core keyboard (every source, synthetic ones too).
HeldKeys query_held(Display* d, const x11::KeyMap& map) {
    x11::KeyBits keys{};
    XQueryKeymap(d, reinterpret_cast<char*>(keys.data()));
    return held_of(d, map, keys);
}

// The keys held on the user's keyboards: the real ones, and the synthetic
// ones less what this process's synthesisers hold (an on-screen keyboard
// or a remote-desktop tool types through XTest too). Where no keyboard's
// own state can be read, the core keyboard's keys less ours.
HeldKeys query_user_held(Display* d, const x11::KeyMap& map) {
    const x11::KeyBits own = x11::own_keys(d);
    x11::KeyBits keys{};
    bool read = false;
    for (const bool synthetic : {false, true})
        for (int id : x11::keyboard_devices(d, synthetic))
            if (auto bits = x11::device_keys(d, id)) {
                read = true;
                for (std::size_t i = 0; i < keys.size(); ++i)
                    keys[i] |= synthetic ? static_cast<unsigned char>((*bits)[i] & ~own[i]) : (*bits)[i];
            }
    if (!read) {
        XQueryKeymap(d, reinterpret_cast<char*>(keys.data()));
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] &= static_cast<unsigned char>(~own[i]);
    }
    return held_of(d, map, keys);
}

class X11Tap final : public EventTap {
public:
    // `early`: the keys held when `raw` began to hear, whose events since
    // are still to be read.
    X11Tap(x11::DisplayPtr raw, x11::DisplayPtr grab, int xi_opcode, std::uint64_t mask, TapCallback cb,
           std::optional<std::pair<HeldKeys, std::chrono::steady_clock::time_point>> early = std::nullopt)
        : raw_(std::move(raw)), grab_(std::move(grab)), xi_opcode_(xi_opcode), mask_(mask), cb_(std::move(cb)) {
        loop_.set_owner();  // made on the thread that runs it
        map_.load(raw_.get());
        if (early) {
            held_ = early->first;
            heard_since_ = early->second;
        } else {
            held_ = query_held(raw_.get(), map_);
        }
        grab_map_.load(grab_.get());
    }
    ~X11Tap() override { release_grabs(); }

    void run() override {
        while (!stopped_.load()) {
            apply_pending_candidates();
            if (!loop_.wait({raw_.get(), grab_.get()}, 200)) {
                valid_ = false;
                return;
            }
            drain_raw();
            drain_grab();
        }
    }
    void stop() override {
        stopped_.store(true);
        loop_.wake();
    }
    void enable() override {}
    bool valid() const override { return valid_.load(); }
    std::optional<std::chrono::steady_clock::time_point> heard_since() const override { return heard_since_; }
    void set_drop_candidates(std::vector<DropCandidate> candidates) override {
        {
            std::lock_guard lk(pending_mu_);
            pending_ = std::move(candidates);
            has_pending_ = true;
        }
        // On the tap's own thread (before it runs) the grabs are taken now.
        if (loop_.on_owner()) apply_pending_candidates();
        else loop_.wake();
    }

private:
    struct Verdict {
        unsigned x_keycode;
        Time time;
        TapVerdict verdict;
    };

    void drain_raw() {
        Display* d = raw_.get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (map_.follow(d, e)) continue;
            if (e.type != GenericEvent || e.xcookie.extension != xi_opcode_) continue;
            if (!XGetEventData(d, &e.xcookie)) continue;
            const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
            handle_raw(e.xcookie.evtype, *raw);
            XFreeEventData(d, &e.xcookie);
        }
    }

    void deliver(const TapEvent& ev, unsigned x_keycode, Time time, bool remember) {
        const TapVerdict v = (mask_ & mask_of(ev.type)) ? cb_(ev) : TapVerdict::pass;
        if (remember) {
            verdicts_.push_back({x_keycode, time, v});
            while (verdicts_.size() > 64) verdicts_.pop_front();
        }
    }

    void handle_raw(int evtype, const XIRawEvent& raw) {
        if (evtype == XI_RawKeyPress || evtype == XI_RawKeyRelease) {
            const bool down = evtype == XI_RawKeyPress;
            const unsigned kc = static_cast<unsigned>(raw.detail);
            auto code = map_.key_code(kc);
            if (!code) return;
            if (*code == key_code::kCapsLock) {
                if (!down) return;  // one flags change per toggle, as the lock goes on or off
                held_.caps_locked = !held_.caps_locked;
                deliver({event_type::kFlagsChanged, *code, held_.flags(), 0}, kc, raw.time, false);
                return;
            }
            if (is_modifier_key(*code)) {
                if (down == static_cast<bool>(held_.modifiers.count(*code))) return;  // no change
                if (down) held_.modifiers.insert(*code);
                else held_.modifiers.erase(*code);
                deliver({event_type::kFlagsChanged, *code, held_.flags(), 0}, kc, raw.time, false);
                return;
            }
            deliver({down ? event_type::kKeyDown : event_type::kKeyUp, *code, held_.flags(), 0}, kc, raw.time,
                    down);
            return;
        }
        if (evtype == XI_RawButtonPress || evtype == XI_RawButtonRelease) {
            const bool down = evtype == XI_RawButtonPress;
            TapEvent ev{0, 0, held_.flags(), 0};
            switch (raw.detail) {
                case 1: ev.type = down ? event_type::kLeftMouseDown : event_type::kLeftMouseUp; break;
                case 3: ev.type = down ? event_type::kRightMouseDown : event_type::kRightMouseUp; break;
                case 2: ev.button = 2; break;
                case 8: ev.button = 3; break;
                case 9: ev.button = 4; break;
                default: return;  // the wheel
            }
            if (!ev.type) ev.type = down ? event_type::kOtherMouseDown : event_type::kOtherMouseUp;
            deliver(ev, 0, raw.time, false);
        }
    }

    // The verdict on the newest raw press of `kc` at `time`; each answers one grab.
    std::optional<TapVerdict> take_verdict(unsigned kc, Time time) {
        for (auto it = verdicts_.rbegin(); it != verdicts_.rend(); ++it)
            if (it->x_keycode == kc && it->time == time) {
                const TapVerdict v = it->verdict;
                verdicts_.erase(std::next(it).base());
                return v;
            }
        return std::nullopt;
    }

    void drain_grab() {
        Display* g = grab_.get();
        while (XPending(g)) {
            XEvent e;
            XNextEvent(g, &e);
            if (grab_map_.follow(g, e)) {
                regrab_ = true;
                continue;
            }
            if (e.type != KeyPress) continue;
            // The raw press reached the server before its grab fired, and the
            // frozen keyboard holds every later press back: once the raw
            // connection is read up to now, the newest raw press of this key
            // is this one, whatever presses before it share its millisecond.
            XSync(raw_.get(), False);
            drain_raw();
            const auto v = take_verdict(e.xkey.keycode, e.xkey.time);
            const bool keep = v && *v == TapVerdict::drop;
            XAllowEvents(g, keep ? AsyncKeyboard : ReplayKeyboard, e.xkey.time);
            XFlush(g);
        }
        if (regrab_) {
            regrab_ = false;
            std::lock_guard lk(pending_mu_);
            pending_ = active_;
            has_pending_ = true;
        }
    }

    // X modifier masks that satisfy one candidate's modifiers; empty when the
    // candidate cannot be held (fn, or a modifier without a modifier bit).
    std::vector<unsigned> masks_for(std::uint32_t mods) const {
        if (mods & Modifiers::kFn) return {};
        struct G {
            std::uint32_t l, r;
            std::uint16_t lk, rk;
        };
        const G groups[] = {
            {Modifiers::kCtrlLeft, Modifiers::kCtrlRight, key_code::kLeftControl, key_code::kRightControl},
            {Modifiers::kOptionLeft, Modifiers::kOptionRight, key_code::kLeftOption, key_code::kRightOption},
            {Modifiers::kShiftLeft, Modifiers::kShiftRight, key_code::kLeftShift, key_code::kRightShift},
            {Modifiers::kCmdLeft, Modifiers::kCmdRight, key_code::kLeftCommand, key_code::kRightCommand},
        };
        std::vector<unsigned> masks{0};
        for (const auto& g : groups) {
            std::set<unsigned> sides;
            if (mods & g.l) sides.insert(grab_map_.modifier_mask(g.lk));
            if (mods & g.r) sides.insert(grab_map_.modifier_mask(g.rk));
            if (sides.empty()) continue;
            sides.erase(0u);
            if (sides.empty()) return {};
            std::vector<unsigned> next;
            for (unsigned m : masks)
                for (unsigned s : sides) next.push_back(m | s);
            masks = std::move(next);
        }
        return masks;
    }

    void release_grabs() {
        for (const auto& [kc, mask] : grabbed_) x11::ungrab_key(grab_.get(), kc, mask);
        grabbed_.clear();
        XSync(grab_.get(), False);
    }

    void apply_pending_candidates() {
        std::vector<DropCandidate> wanted;
        {
            std::lock_guard lk(pending_mu_);
            if (!has_pending_) return;
            has_pending_ = false;
            wanted = pending_;
        }
        release_grabs();
        active_ = wanted;
        const auto locks = x11::lock_variants(grab_map_);
        for (const auto& c : wanted) {
            const auto masks = masks_for(c.modifiers);
            const auto keycodes = grab_map_.x_keycodes(c.key_code);
            if (masks.empty() || keycodes.empty()) continue;
            bool refused = false;
            for (unsigned kc : keycodes)
                for (unsigned m : masks)
                    for (unsigned lock : locks) {
                        if (x11::grab_key_checked(grab_.get(), kc, m | lock, true) == 0)
                            grabbed_.insert({kc, m | lock});
                        else
                            refused = true;
                    }
            if (refused && warned_.insert(c).second)
                log::warn(kTarget,
                          "orvik-keys: another X client holds key code {} with modifiers {:#x}; it also reaches "
                          "the focused window",
                          c.key_code, c.modifiers);
        }
        XSync(grab_.get(), False);
    }

    x11::DisplayPtr raw_, grab_;
    std::optional<std::chrono::steady_clock::time_point> heard_since_;
    int xi_opcode_;
    std::uint64_t mask_;
    TapCallback cb_;
    x11::KeyMap map_, grab_map_;
    HeldKeys held_;
    std::deque<Verdict> verdicts_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> valid_{true};
    x11::ConnectionThread loop_;

    std::mutex pending_mu_;
    std::vector<DropCandidate> pending_;
    bool has_pending_ = false;
    std::vector<DropCandidate> active_;
    bool regrab_ = false;
    std::set<std::pair<unsigned, unsigned>> grabbed_;
    struct CandidateLess {
        bool operator()(const DropCandidate& a, const DropCandidate& b) const {
            return std::pair(a.key_code, a.modifiers) < std::pair(b.key_code, b.modifiers);
        }
    };
    std::set<DropCandidate, CandidateLess> warned_;
};

// A connection that hears the raw key and button events from the root
// window, selected and synced: each event from then on is queued on it.
std::expected<x11::DisplayPtr, std::string> open_raw_events(int& opcode) {
    auto raw = x11::open_display();
    if (!raw) return std::unexpected(raw.error());
    auto op = x11::xinput_opcode(raw->get());
    if (!op) return std::unexpected(std::string("the X display has no XInput 2.1"));
    opcode = *op;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask em{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(raw->get(), DefaultRootWindow(raw->get()), &em, 1);
    XSync(raw->get(), False);
    return raw;
}

// How long a tap waits for the early connection's open before it opens one
// of its own.
constexpr auto kEarlyKeysBound = std::chrono::seconds(5);

// The keys heard from early in the start (start_hearing_keys), until the
// system desktop's first tap takes them or stop_hearing_keys drops them.
struct EarlyKeys {
    std::mutex mu;
    std::condition_variable opened;
    bool opening = false;
    x11::DisplayPtr raw;
    int opcode = 0;
    HeldKeys held;
    std::chrono::steady_clock::time_point since;
};
EarlyKeys& early_keys() {
    static EarlyKeys e;
    return e;
}

struct EarlyConnection {
    x11::DisplayPtr raw;
    int opcode;
    std::pair<HeldKeys, std::chrono::steady_clock::time_point> held;
};

// The early connection, once its open has ended (bounded: a display that
// does not answer in time is opened again by the tap).
// The early keys' lock, once their open has ended or its bound has passed.
std::unique_lock<std::mutex> early_keys_opened(EarlyKeys& e) {
    std::unique_lock lk(e.mu);
    e.opened.wait_for(lk, kEarlyKeysBound, [&] { return !e.opening; });
    return lk;
}

std::optional<EarlyConnection> take_early_keys() {
    auto& e = early_keys();
    auto lk = early_keys_opened(e);
    if (!e.raw) return std::nullopt;
    return EarlyConnection{std::move(e.raw), e.opcode, {e.held, e.since}};
}

class X11Desktop final : public Desktop {
public:
    // `system`: the session's desktop, whose first tap takes the early keys.
    explicit X11Desktop(bool system = false) : system_(system) {}
    bool input_access_trusted() override {
        auto d = x11::open_display();
        if (!d) return true;  // no display: the tap says why
        return x11::xinput_opcode(d->get()).has_value() && x11::has_xtest(d->get());
    }

    std::expected<std::unique_ptr<EventTap>, std::string> create_tap(TapPlacement placement, std::uint64_t mask,
                                                                    TapCallback callback) override {
        if (placement == TapPlacement::tail)
            return std::unexpected(std::string("X11 has no fn key, so there is nothing for a tail tap to hold"));
        auto early = system_ ? take_early_keys() : std::nullopt;
        auto grab = x11::open_display();
        if (!grab) return std::unexpected(grab.error());
        if (early)
            return std::make_unique<X11Tap>(std::move(early->raw), std::move(*grab), early->opcode, mask,
                                            std::move(callback), early->held);
        int opcode = 0;
        auto raw = open_raw_events(opcode);
        if (!raw) return std::unexpected(raw.error());
        return std::make_unique<X11Tap>(std::move(*raw), std::move(*grab), opcode, mask, std::move(callback));
    }

    std::uint64_t modifier_flags() override {
        std::lock_guard lk(mu_);
        if (!connect()) return 0;
        return query_user_held(query_.get(), map_).flags();
    }

    std::optional<std::uint64_t> focused_window() override {
        std::lock_guard lk(mu_);
        if (!connect()) return std::nullopt;
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(query_.get(), &focus, &revert);
        return static_cast<std::uint64_t>(focus);
    }

    FocusedApp focused_app() override {
        std::lock_guard lk(mu_);
        if (!connect()) return {};
        Display* d = query_.get();
        const Window root = DefaultRootWindow(d);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        if (focus == None || focus == PointerRoot || focus == root) return {};
        FocusedApp out;
        std::vector<Window> windows{focus};
        // A window manager may focus its frame and name the client's window active.
        if (const auto active = x11::window_property(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW); active && *active != None)
            windows.push_back(static_cast<Window>(*active));
        for (const Window w : windows) {
            const auto client = x11::client_of(d, w);
            if (std::find(out.clients.begin(), out.clients.end(), client) == out.clients.end()) out.clients.push_back(client);
            if (const auto pid = x11::pid_of_client(d, w)) add_pid(out, *pid);
            describe_window(d, w, out);
        }
        add_program_names(out);
        return out;
    }
    std::optional<ThreadActivity> activity(std::int32_t pid) override { return main_thread_activity(pid); }

private:
    // The connection for queries, opened on first use (under mu_).
    bool connect() {
        if (query_) return true;
        auto d = x11::open_display();
        if (!d) return false;
        query_ = std::move(*d);
        map_.load(query_.get());
        return true;
    }

    // The class, instance and _NET_WM_PID of the first window from `w` up to
    // the root that has them (a toolkit may focus a child of its window).
    static void describe_window(Display* d, Window w, FocusedApp& out) {
        bool named = false, numbered = false;
        for (Window at = w; at && !(named && numbered);) {
            if (!named) {
                XClassHint hint{};
                if (XGetClassHint(d, at, &hint)) {
                    named = true;
                    if (hint.res_name) add_name(out, hint.res_name);
                    if (hint.res_class) add_name(out, hint.res_class);
                    if (hint.res_name) XFree(hint.res_name);
                    if (hint.res_class) XFree(hint.res_class);
                }
            }
            if (!numbered)
                if (const auto pid = x11::window_property(d, at, "_NET_WM_PID", XA_CARDINAL)) {
                    numbered = true;
                    add_pid(out, static_cast<std::int32_t>(*pid));
                }
            Window root = 0, parent = 0, *kids = nullptr;
            unsigned n = 0;
            if (!XQueryTree(d, at, &root, &parent, &kids, &n)) break;
            if (kids) XFree(kids);
            at = parent == root ? 0 : parent;
        }
    }

    const bool system_;
    std::mutex mu_;
    x11::DisplayPtr query_;
    x11::KeyMap map_;
};

}  // namespace

void start_hearing_keys() {
    if (session_kind() != SessionKind::x11) return;
    auto& e = early_keys();
    {
        std::lock_guard lk(e.mu);
        if (e.opening || e.raw) return;
        e.opening = true;
    }
    auto open = [&e] {
        int opcode = 0;
        auto raw = open_raw_events(opcode);
        HeldKeys held;
        const auto since = std::chrono::steady_clock::now();
        if (raw) {
            x11::KeyMap map;
            map.load(raw->get());
            held = query_held(raw->get(), map);
        }
        std::lock_guard lk(e.mu);
        e.opening = false;
        if (raw) {
            e.raw = std::move(*raw);
            e.opcode = opcode;
            e.held = held;
            e.since = since;
        }
        e.opened.notify_all();
    };
    try {
        spawn_named("keys-early", open).detach();
    } catch (const std::system_error&) {
        std::lock_guard lk(e.mu);
        e.opening = false;  // the tap opens its own
        e.opened.notify_all();
    }
}

void stop_hearing_keys() {
    auto& e = early_keys();
    auto lk = early_keys_opened(e);
    e.raw.reset();
}

std::optional<std::chrono::steady_clock::time_point> keys_heard_since() {
    auto& e = early_keys();
    auto lk = early_keys_opened(e);
    if (!e.raw) return std::nullopt;
    return e.since;
}

std::shared_ptr<Desktop> make_x11_desktop() { return std::make_shared<X11Desktop>(); }

std::shared_ptr<Desktop> system_desktop() {
    static const auto desktop =
        session_kind() == SessionKind::wayland ? make_wayland_desktop() : std::make_shared<X11Desktop>(true);
    return desktop;
}

}  // namespace platform::input
