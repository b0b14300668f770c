// Hot keys on X11: passive grabs on the root window of a connection that a
// thread of the service owns. Requests are handed to that thread and the
// caller waits for the answer; handlers run on it.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/input/desktop.h"
#include "platform/input/hot_keys.h"
#include "x11_keys.h"

namespace platform::input {
namespace {

constexpr const char* kTarget = "orvik_app_lib::platform::hot_keys";

class X11HotKeys final : public HotKeys, public std::enable_shared_from_this<X11HotKeys> {
public:
    explicit X11HotKeys(x11::DisplayPtr d) : d_(std::move(d)) {
        Bool supported = False;
        XkbSetDetectableAutoRepeat(d_.get(), True, &supported);
        XSelectInput(d_.get(), DefaultRootWindow(d_.get()), KeyPressMask | KeyReleaseMask);
        map_.load(d_.get());
        thread_ = spawn_named("hot-keys", [this] { loop(); });
    }
    ~X11HotKeys() override {
        stop_.store(true);
        loop_.wake();
        if (thread_.joinable()) thread_.join();
    }

    bool is_registered(const Shortcut& s) override {
        std::lock_guard lk(mu_);
        return handlers_.count(s.id()) > 0;
    }

    std::expected<void, HotKeyError> register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
        using K = HotKeyError::Kind;
        return run<HotKeyError>([this, s, handler = std::move(handler)]() -> std::expected<void, HotKeyError> {
            const auto combos = combos_for(s);
            if (!combos) return std::unexpected(HotKeyError{K::NoKey, combos.error()});
            std::vector<std::pair<unsigned, unsigned>> done;
            for (const auto& [kc, mask] : *combos) {
                const int err = x11::grab_key_checked(d_.get(), kc, mask, false);
                if (err) {
                    for (const auto& [k, m] : done) x11::ungrab_key(d_.get(), k, m);
                    XSync(d_.get(), False);
                    if (err == BadAccess)
                        return std::unexpected(HotKeyError{K::Held, "another X client already holds " + render_shortcut(s)});
                    return std::unexpected(
                        HotKeyError{K::Failed, "the X server refused the grab (error " + std::to_string(err) + ")"});
                }
                done.push_back({kc, mask});
            }
            std::lock_guard lk(mu_);
            handlers_[s.id()] = Registration{s, handler, std::move(done)};
            return {};
        });
    }

    std::expected<void, std::string> unregister_shortcut(const Shortcut& s) override {
        return run<std::string>([this, s]() -> std::expected<void, std::string> {
            std::lock_guard lk(mu_);
            auto it = handlers_.find(s.id());
            if (it == handlers_.end()) return {};
            for (const auto& [kc, mask] : it->second.grabs) x11::ungrab_key(d_.get(), kc, mask);
            XSync(d_.get(), False);
            pressed_.erase(s.id());
            handlers_.erase(it);
            return {};
        });
    }

private:
    struct Registration {
        Shortcut shortcut;
        ShortcutHandler handler;
        std::vector<std::pair<unsigned, unsigned>> grabs;
    };

    template <class E>
    std::expected<void, E> run(std::function<std::expected<void, E>()> fn) {
        if (stop_.load()) {
            std::string stopped = "the hot-key service has stopped";
            if constexpr (std::is_same_v<E, HotKeyError>) return std::unexpected(HotKeyError{HotKeyError::Kind::Failed, stopped});
            else return std::unexpected(stopped);
        }
        return loop_.run<std::expected<void, E>>(std::move(fn));
    }

    unsigned mask_of(std::uint32_t mods) const {
        unsigned m = 0;
        if (mods & Shortcut::kShift) m |= ShiftMask;
        if (mods & Shortcut::kControl) m |= ControlMask;
        if (mods & Shortcut::kAlt) m |= map_.modifier_mask(key_code::kLeftOption);
        if (mods & Shortcut::kSuper) m |= map_.modifier_mask(key_code::kLeftCommand);
        return m;
    }

    std::expected<std::vector<std::pair<unsigned, unsigned>>, std::string> combos_for(const Shortcut& s) const {
        auto code = orvik_keys::key_code_of(s.key);
        std::vector<unsigned> kcs = code ? map_.x_keycodes(*code) : std::vector<unsigned>{};
        if (kcs.empty()) return std::unexpected("the keyboard has no key for " + render_shortcut(s));
        if (((s.modifiers & Shortcut::kAlt) && !map_.modifier_mask(key_code::kLeftOption)) ||
            ((s.modifiers & Shortcut::kSuper) && !map_.modifier_mask(key_code::kLeftCommand)))
            return std::unexpected("the keyboard has no modifier for " + render_shortcut(s));
        const unsigned base = mask_of(s.modifiers);
        std::vector<std::pair<unsigned, unsigned>> out;
        for (unsigned lock : x11::lock_variants(map_)) out.push_back({kcs.front(), base | lock});
        return out;
    }

    void loop() {
        loop_.set_owner();
        Display* d = d_.get();
        while (!stop_.load()) {
            if (!loop_.wait({d}, 200)) break;
            loop_.run_tasks();
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (map_.follow(d, e)) continue;
                if (e.type == KeyPress || e.type == KeyRelease) dispatch(e.xkey, e.type == KeyPress);
            }
        }
        loop_.run_tasks();  // whatever still waits gets its answer
    }

    void dispatch(const XKeyEvent& ev, bool pressed) {
        const unsigned relevant = ShiftMask | ControlMask | map_.modifier_mask(key_code::kLeftOption) |
                                  map_.modifier_mask(key_code::kLeftCommand);
        const auto code = map_.key_code(ev.keycode);
        if (!code) return;
        Registration hit;
        bool found = false;
        {
            std::lock_guard lk(mu_);
            for (const auto& [id, reg] : handlers_) {
                auto kc = orvik_keys::key_code_of(reg.shortcut.key);
                if (!kc || *kc != *code) continue;
                if (pressed && (ev.state & relevant) != mask_of(reg.shortcut.modifiers)) continue;
                if (!pressed && !pressed_.count(id)) continue;
                if (pressed && !pressed_.insert(id).second) return;  // auto-repeat
                if (!pressed) pressed_.erase(id);
                hit = reg;
                found = true;
                break;
            }
        }
        if (found) hit.handler(hit.shortcut, pressed ? ShortcutState::pressed : ShortcutState::released);
    }

    x11::DisplayPtr d_;
    x11::KeyMap map_;
    x11::ConnectionThread loop_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::uint32_t, Registration> handlers_;
    std::set<std::uint32_t> pressed_;
};

}  // namespace

std::expected<Shortcut, std::string> parse_shortcut(std::string_view text) {
    Shortcut s;
    bool have_key = false;
    size_t pos = 0;
    if (text.find_first_not_of(" \t") == std::string_view::npos) return std::unexpected(std::string("empty shortcut"));
    while (pos <= text.size()) {
        size_t plus = text.find('+', pos);
        if (plus == std::string_view::npos) plus = text.size();
        std::string part(text.substr(pos, plus - pos));
        pos = plus + 1;
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.erase(part.begin());
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.pop_back();
        if (part.empty()) return std::unexpected(std::string("empty part in shortcut"));
        std::string lower = part;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "shift") s.modifiers |= Shortcut::kShift;
        else if (lower == "ctrl" || lower == "control") s.modifiers |= Shortcut::kControl;
        else if (lower == "alt" || lower == "option") s.modifiers |= Shortcut::kAlt;
        else if (lower == "super" || lower == "cmd" || lower == "command" || lower == "meta" || lower == "win" ||
                 lower == "windows")
            s.modifiers |= Shortcut::kSuper;
        else {
            if (have_key) return std::unexpected("more than one key: '" + part + "'");
            auto key = orvik_keys::key_from_name(lower);
            if (!key || orvik_keys::is_mouse_button(*key) || !orvik_keys::key_code_of(*key))
                return std::unexpected("unknown key '" + part + "'");
            s.key = *key;
            have_key = true;
        }
    }
    if (!have_key) return std::unexpected(std::string("a shortcut needs a key besides its modifiers"));
    return s;
}

std::string render_shortcut(const Shortcut& s) {
    std::string out;
    if (s.modifiers & Shortcut::kControl) out += "Ctrl+";
    if (s.modifiers & Shortcut::kAlt) out += "Alt+";
    if (s.modifiers & Shortcut::kShift) out += "Shift+";
    if (s.modifiers & Shortcut::kSuper) out += "Super+";
    out += orvik_keys::key_name(s.key);
    return out;
}

std::expected<std::shared_ptr<HotKeys>, std::string> make_x11_hot_keys() {
    auto d = x11::open_display();
    if (!d) return std::unexpected(d.error());
    return std::make_shared<X11HotKeys>(std::move(*d));
}

}  // namespace platform::input
