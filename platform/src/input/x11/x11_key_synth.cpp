// XTest key synthesis. A character is sent by the key and shift level that
// give it in the active layout; one that the layout lacks is bound for the
// moment to a spare key code (one without keysyms), sent, and unbound again.
// Clients see the mapping changes in order with the key events.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <list>
#include <mutex>
#include <vector>

#include "platform/input/desktop.h"
#include "platform/input/key_synth.h"
#include "x11_keys.h"

namespace platform::input {

std::uint16_t named_key_code(NamedKey key) {
    switch (key) {
        case NamedKey::Return: return key_code::kReturn;
        case NamedKey::Shift: return key_code::kLeftShift;
        case NamedKey::Control: return key_code::kLeftControl;
        case NamedKey::Command: return key_code::kLeftCommand;
        case NamedKey::Insert: return 0x72;
        case NamedKey::Escape: return key_code::kEscape;
    }
    return 0;
}

namespace {

KeySym named_keysym(NamedKey key) {
    switch (key) {
        case NamedKey::Return: return XK_Return;
        case NamedKey::Shift: return XK_Shift_L;
        case NamedKey::Control: return XK_Control_L;
        case NamedKey::Command: return XK_Super_L;
        case NamedKey::Insert: return XK_Insert;
        case NamedKey::Escape: return XK_Escape;
    }
    return NoSymbol;
}

KeySym keysym_of(char32_t c) {
    if (c == U'\n' || c == U'\r') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if (c == U'\b') return XK_BackSpace;
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

class X11KeySynth final : public KeySynth {
public:
    explicit X11KeySynth(x11::DisplayPtr d) : d_(std::move(d)) { map_.load(d_.get()); }
    ~X11KeySynth() override { unbind_all(); }

    std::expected<void, std::string> key(const SynthKey& k, KeyDirection dir) override {
        std::lock_guard lk(mu_);
        if (const auto* named = std::get_if<NamedKey>(&k.which)) {
            const KeyCode kc = XKeysymToKeycode(d_.get(), named_keysym(*named));
            if (!kc) return std::unexpected(std::string("the keyboard layout has no key for it"));
            return send(kc, dir);
        }
        if (const auto* code = std::get_if<std::uint16_t>(&k.which)) {
            auto kcs = map_.x_keycodes(*code);
            if (kcs.empty()) return std::unexpected("no X key code for virtual key code " + std::to_string(*code));
            return send(kcs.front(), dir);
        }
        return send_character(std::get<char32_t>(k.which), dir);
    }

    std::expected<bool, std::string> fast_text(std::string_view) override { return false; }

    std::optional<std::uint16_t> landing_code(const SynthKey& k) override {
        if (const auto* named = std::get_if<NamedKey>(&k.which)) return named_key_code(*named);
        if (const auto* code = std::get_if<std::uint16_t>(&k.which)) return *code;
        std::lock_guard lk(mu_);
        auto place = find(keysym_of(std::get<char32_t>(k.which)));
        if (!place) return std::nullopt;
        return map_.key_code(place->keycode);
    }

    std::expected<std::uint16_t, std::string> code_for_character(char32_t c) override {
        std::lock_guard lk(mu_);
        refresh();
        const KeySym want = keysym_of(c);
        int min_kc = 8, max_kc = 255;
        XDisplayKeycodes(d_.get(), &min_kc, &max_kc);
        for (int kc = min_kc; kc <= max_kc; ++kc) {
            if (XkbKeycodeToKeysym(d_.get(), static_cast<KeyCode>(kc), active_group(), 0) != want) continue;
            if (auto code = map_.key_code(static_cast<unsigned>(kc))) return *code;
        }
        return std::unexpected(std::string("no key of the active keyboard layout gives it"));
    }

    // Run as the program starts: whatever the XTest keyboards hold then is
    // taken as left by a synthesiser of ours that went away mid-chord.
    std::expected<int, std::string> release_held() override {
        std::lock_guard lk(mu_);
        Display* d = d_.get();
        int released = 0;
        for (int id : x11::keyboard_devices(d, true)) {
            auto keys = x11::device_keys(d, id);
            if (!keys) continue;
            XDevice* dev = XOpenDevice(d, static_cast<XID>(id));
            if (!dev) continue;
            for (unsigned kc = 8; kc < 256; ++kc)
                if (x11::key_down(*keys, kc) && XTestFakeDeviceKeyEvent(d, dev, kc, False, nullptr, 0, CurrentTime))
                    ++released;
            XCloseDevice(d, dev);
        }
        XSync(d, False);
        for (unsigned kc = 8; kc < 256; ++kc) x11::note_own_key(d, kc, false);
        return released;
    }

private:
    struct Place {
        KeyCode keycode;
        bool shift;
    };

    void refresh() { map_.load(d_.get()); }

    int active_group() {
        XkbStateRec state{};
        if (XkbGetState(d_.get(), XkbUseCoreKbd, &state) == Success) return state.group;
        return 0;
    }

    std::optional<Place> find(KeySym sym) {
        const int group = active_group();
        int min_kc = 8, max_kc = 255;
        XDisplayKeycodes(d_.get(), &min_kc, &max_kc);
        for (int level = 0; level < 2; ++level)
            for (int kc = min_kc; kc <= max_kc; ++kc)
                if (XkbKeycodeToKeysym(d_.get(), static_cast<KeyCode>(kc), group, level) == sym)
                    return Place{static_cast<KeyCode>(kc), level == 1};
        return std::nullopt;
    }

    std::expected<void, std::string> send(unsigned kc, KeyDirection dir) {
        if (dir != KeyDirection::release) {
            x11::note_own_key(d_.get(), kc, true);
            if (!XTestFakeKeyEvent(d_.get(), kc, True, CurrentTime)) {
                x11::note_own_key(d_.get(), kc, false);
                return std::unexpected(std::string("XTest refused the key press"));
            }
        }
        const bool released = dir != KeyDirection::press && XTestFakeKeyEvent(d_.get(), kc, False, CurrentTime);
        XSync(d_.get(), False);
        if (released) x11::note_own_key(d_.get(), kc, false);
        if (dir != KeyDirection::press && !released) return std::unexpected(std::string("XTest refused the key release"));
        return {};
    }

    std::expected<void, std::string> send_character(char32_t c, KeyDirection dir) {
        const KeySym sym = keysym_of(c);
        if (auto place = find(sym)) {
            const KeyCode shift = XKeysymToKeycode(d_.get(), XK_Shift_L);
            if (place->shift && shift) {
                x11::note_own_key(d_.get(), shift, true);
                XTestFakeKeyEvent(d_.get(), shift, True, CurrentTime);
            }
            auto r = send(place->keycode, dir);
            if (place->shift && shift) {
                XTestFakeKeyEvent(d_.get(), shift, False, CurrentTime);
                XSync(d_.get(), False);
                x11::note_own_key(d_.get(), shift, false);
            }
            return r;
        }
        auto spare = bind_spare(sym);
        if (!spare) return std::unexpected(std::string("no spare key code to type the character with"));
        return send(*spare, dir);
    }

    // A key code bound to the keysym: one bound before, or a spare one (a
    // key code without keysyms) bound now. Bindings stay until the spares
    // run out (then the oldest is reused) or the synthesiser goes: clients
    // fetch a changed map lazily, after the key event has been sent.
    std::optional<unsigned> bind_spare(KeySym sym) {
        for (auto it = bound_.begin(); it != bound_.end(); ++it)
            if (it->second == sym) {
                bound_.splice(bound_.end(), bound_, it);
                return it->first;
            }
        if (spares_.empty() && bound_.empty()) find_spares();
        unsigned kc;
        if (!spares_.empty()) {
            kc = spares_.back();
            spares_.pop_back();
        } else if (!bound_.empty()) {
            kc = bound_.front().first;
            bound_.pop_front();
        } else {
            return std::nullopt;
        }
        KeySym bind[2] = {sym, sym};
        XChangeKeyboardMapping(d_.get(), static_cast<int>(kc), 2, bind, 1);
        XSync(d_.get(), False);
        bound_.emplace_back(kc, sym);
        return kc;
    }

    void find_spares() {
        int min_kc = 8, max_kc = 255, per = 0;
        XDisplayKeycodes(d_.get(), &min_kc, &max_kc);
        KeySym* syms = XGetKeyboardMapping(d_.get(), static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
        if (!syms) return;
        for (int kc = min_kc; kc <= max_kc; ++kc) {
            bool empty = true;
            for (int i = 0; i < per; ++i) empty &= syms[(kc - min_kc) * per + i] == NoSymbol;
            if (empty) spares_.push_back(static_cast<unsigned>(kc));
        }
        XFree(syms);
    }

    void unbind_all() {
        for (const auto& [kc, sym] : bound_) {
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(d_.get(), static_cast<int>(kc), 2, none, 1);
        }
        bound_.clear();
        XSync(d_.get(), False);
    }

    std::mutex mu_;
    x11::DisplayPtr d_;
    x11::KeyMap map_;
    std::vector<unsigned> spares_;
    std::list<std::pair<unsigned, KeySym>> bound_;
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> make_x11_key_synth() {
    auto d = x11::open_display();
    if (!d) return std::unexpected(d.error());
    if (!x11::has_xtest(d->get())) return std::unexpected(std::string("the X display has no XTest"));
    return std::make_shared<X11KeySynth>(std::move(*d));
}

}  // namespace platform::input
