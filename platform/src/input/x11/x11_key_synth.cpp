// XTest key synthesis. A character is sent by the key and shift level that
// give it in the active layout; one that the layout lacks is bound to a
// spare key code (one without keysyms) and sent. The keymap may change
// under the synthesiser at any time (a layout set, a group switched,
// another program's remap), so every character is looked up in the keymap
// the server has now, a spare code is used only while it still carries
// what it was bound to, a binding is read back before its key is sent, and
// a character whose keymap changed between its lookup and its key fails
// unless its key still gives it. Clients see the mapping changes in order
// with the key events.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <thread>
#include <mutex>
#include <span>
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

// Where a keysym is typed: a key code, and whether Shift is held with it.
struct Place {
    KeyCode keycode;
    bool shift;
};

// The keyboard as the server has it at one moment: the keymap, the active
// group and the locked modifiers.
class Keyboard {
public:
    explicit Keyboard(Display* d) : xkb_(XkbGetMap(d, XkbAllClientInfoMask, XkbUseCoreKbd)) {
        XkbStateRec state{};
        if (XkbGetState(d, XkbUseCoreKbd, &state) == Success) {
            group_ = state.group;
            locked_ = state.locked_mods;
        }
    }
    ~Keyboard() {
        if (xkb_) XkbFreeKeyboard(xkb_, XkbAllComponentsMask, True);
    }
    Keyboard(const Keyboard&) = delete;
    Keyboard& operator=(const Keyboard&) = delete;

    bool ok() const { return xkb_ && xkb_->map; }
    int min_code() const { return ok() ? xkb_->min_key_code : 8; }
    int max_code() const { return ok() ? xkb_->max_key_code : 7; }

    // What the key gives with `mods` held beside the locked modifiers, in
    // the active group, as a client reads it (an unconsumed Caps Lock
    // capitalises).
    KeySym gives(unsigned kc, unsigned mods) const {
        if (!ok() || static_cast<int>(kc) < min_code() || static_cast<int>(kc) > max_code()) return NoSymbol;
        const unsigned state = mods | locked_;
        unsigned consumed = 0;
        KeySym sym = NoSymbol;
        if (!XkbTranslateKeyCode(xkb_, static_cast<KeyCode>(kc), XkbBuildCoreState(state, group_), &consumed, &sym))
            return NoSymbol;
        if ((state & LockMask) && !(consumed & LockMask)) {
            KeySym lower = NoSymbol, upper = NoSymbol;
            XConvertCase(sym, &lower, &upper);
            sym = upper;
        }
        return sym;
    }
    // The key and level (none or Shift) that give `sym` on key `kc`.
    std::optional<Place> place_on(unsigned kc, KeySym sym) const {
        for (const bool shift : {false, true})
            if (gives(kc, shift ? ShiftMask : 0) == sym) return Place{static_cast<KeyCode>(kc), shift};
        return std::nullopt;
    }
    // The first key that gives `sym`, without Shift if any key does.
    std::optional<Place> find(KeySym sym) const {
        for (const unsigned mods : {0u, static_cast<unsigned>(ShiftMask)})
            for (int kc = min_code(); kc <= max_code(); ++kc)
                if (gives(static_cast<unsigned>(kc), mods) == sym) return Place{static_cast<KeyCode>(kc), mods != 0};
        return std::nullopt;
    }
    // A key that has `sym` on its first level in any group (a modifier,
    // Return, Insert: keys whose place does not depend on the group).
    std::optional<KeyCode> key_of(KeySym sym) const {
        for (int kc = min_code(); kc <= max_code(); ++kc)
            for (int g = 0; g < XkbKeyNumGroups(xkb_, kc); ++g)
                if (XkbKeySymEntry(xkb_, kc, 0, g) == sym) return static_cast<KeyCode>(kc);
        return std::nullopt;
    }
    // Whether the key has no keysym at all.
    bool empty(unsigned kc) const { return symbols(kc).empty(); }
    // The keysyms of a key, of every group and level.
    std::vector<KeySym> symbols(unsigned kc) const {
        std::vector<KeySym> out;
        if (!ok() || static_cast<int>(kc) < min_code() || static_cast<int>(kc) > max_code()) return out;
        const KeySym* syms = XkbKeySymsPtr(xkb_, kc);
        for (int i = 0; i < XkbKeyNumSyms(xkb_, kc); ++i)
            if (syms[i] != NoSymbol) out.push_back(syms[i]);
        return out;
    }

private:
    XkbDescPtr xkb_ = nullptr;
    int group_ = 0;
    unsigned locked_ = 0;
};

// The two cases of a keysym (lower, upper); one that has no cases twice.
std::pair<KeySym, KeySym> cases_of(KeySym sym) {
    KeySym lower = sym, upper = sym;
    XConvertCase(sym, &lower, &upper);
    return {lower, upper};
}

class X11KeySynth final : public KeySynth {
public:
    explicit X11KeySynth(x11::DisplayPtr d) : d_(std::move(d)) {
        map_.load(d_.get());
        // Told of every change of the keymap, to see one that came between
        // a character's lookup and its key.
        int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        if (XkbQueryExtension(d_.get(), &opcode, &xkb_event_, &error, &major, &minor))
            XkbSelectEvents(d_.get(), XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                            XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        else
            xkb_event_ = -1;
    }
    ~X11KeySynth() override { unbind_all(); }

    std::expected<void, std::string> key(const SynthKey& k, KeyDirection dir) override {
        std::lock_guard lk(mu_);
        if (const auto* named = std::get_if<NamedKey>(&k.which)) {
            const auto kc = now().key_of(named_keysym(*named));
            if (!kc) return std::unexpected(std::string("the keyboard layout has no key for it"));
            return send(*kc, dir);
        }
        if (const auto* code = std::get_if<std::uint16_t>(&k.which)) {
            map_.load(d_.get());
            auto kcs = map_.x_keycodes(*code);
            if (kcs.empty()) return std::unexpected("no X key code for virtual key code " + std::to_string(*code));
            return send(kcs.front(), dir);
        }
        return send_character(std::get<char32_t>(k.which), dir);
    }

    std::expected<bool, std::string> fast_text(std::string_view) override { return false; }

    void prepare_text(std::u32string_view text) override {
        std::lock_guard lk(mu_);
        std::vector<KeySym> lacking;
        const Keyboard& kb = now();
        // As many as there are spare codes: a code bound twice before its
        // key is read would give the second character.
        std::erase_if(bound_, [&](const Binding& b) { return !carries(kb, b); });
        std::size_t room = 0;
        for (int kc = kb.min_code(); kc <= kb.max_code(); ++kc) room += kb.empty(static_cast<unsigned>(kc));
        room += bound_.size();
        for (const char32_t c : text)
            if (const KeySym sym = keysym_of(c);
                lacking.size() < room && !kb.find(sym) && std::ranges::find(lacking, sym) == lacking.end())
                lacking.push_back(sym);
        for (const KeySym sym : lacking) {
            now();
            (void)bind_spare(sym);
        }
    }

    std::optional<std::uint16_t> landing_code(const SynthKey& k) override {
        if (const auto* named = std::get_if<NamedKey>(&k.which)) return named_key_code(*named);
        if (const auto* code = std::get_if<std::uint16_t>(&k.which)) return *code;
        std::lock_guard lk(mu_);
        auto place = now().find(keysym_of(std::get<char32_t>(k.which)));
        if (!place) return std::nullopt;
        map_.load(d_.get());
        return map_.key_code(place->keycode);
    }

    std::expected<std::uint16_t, std::string> code_for_character(char32_t c) override {
        std::lock_guard lk(mu_);
        const Keyboard& kb = now();
        map_.load(d_.get());
        const KeySym want = keysym_of(c);
        for (int kc = kb.min_code(); kc <= kb.max_code(); ++kc) {
            if (kb.gives(static_cast<unsigned>(kc), 0) != want) continue;
            if (auto code = map_.key_code(static_cast<unsigned>(kc))) return *code;
        }
        return std::unexpected(std::string("no key of the active keyboard layout gives it"));
    }

    // Run as the program starts: whatever the XTest keyboards hold then is
    // taken as left by a synthesiser of ours that went away mid-chord.
    std::expected<int, std::string> release_held() override {
        std::lock_guard lk(mu_);
        Display* d = d_.get();
        x11::KeyBits all;
        all.fill(0xFF);
        const int released = x11::release_synthetic_keys(d, all);
        for (unsigned kc = 8; kc < 256; ++kc) x11::note_own_key(d, kc, false);
        return released;
    }

private:
    // The keyboard as the server has it now, read once the events gathered
    // so far are dropped.
    const Keyboard& now() {
        (void)keymap_changed_before(0);
        looked_up_ = NextRequest(d_.get());
        keyboard_.emplace(d_.get());
        return *keyboard_;
    }

    // Drops the events the connection gathered (mapping notices all:
    // nothing else is selected), and tells whether one says the keymap
    // changed after the last lookup and before request `before` (0: none).
    // The server numbers an event with the last request of ours it had
    // done, so the notice of a change made by another client between the
    // two carries a number between them.
    bool keymap_changed_before(unsigned long before) {
        bool changed = false;
        while (XPending(d_.get())) {
            XEvent e;
            XNextEvent(d_.get(), &e);
            if (before && xkb_event_ >= 0 && e.type == xkb_event_ && e.xany.serial >= looked_up_ &&
                e.xany.serial < before) {
                const int kind = reinterpret_cast<XkbEvent&>(e).any.xkb_type;
                changed |= kind == XkbMapNotify || kind == XkbNewKeyboardNotify;
            }
        }
        return changed;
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
        const Keyboard& kb = now();
        if (!kb.ok()) return std::unexpected(std::string("the keyboard map could not be read"));
        auto place = kb.find(sym);
        if (!place) {
            auto bound = bind_spare(sym);
            if (!bound) return std::unexpected(bound.error());
            place = *bound;
        }
        const auto shift = place->shift ? keyboard_->key_of(XK_Shift_L) : std::nullopt;
        if (place->shift && !shift) return std::unexpected(std::string("the keyboard layout has no Shift key"));
        const unsigned long first_key = NextRequest(d_.get());
        if (shift) {
            x11::note_own_key(d_.get(), *shift, true);
            XTestFakeKeyEvent(d_.get(), *shift, True, CurrentTime);
        }
        auto r = send(place->keycode, dir);
        for (auto& b : bound_)
            if (b.keycode == place->keycode) b.sent = std::chrono::steady_clock::now();
        if (shift) {
            XTestFakeKeyEvent(d_.get(), *shift, False, CurrentTime);
            XSync(d_.get(), False);
            x11::note_own_key(d_.get(), *shift, false);
        }
        // The keymap changed under the key as it went (another client's
        // remap, a layout set): the key is read anew, and what it gave then
        // is not known unless it still gives the character.
        if (r && keymap_changed_before(first_key) && !now().place_on(place->keycode, sym))
            return std::unexpected(std::string("the keymap changed as its key was sent"));
        return r;
    }

    struct Binding {
        unsigned keycode;
        KeySym lower, upper;
        std::chrono::steady_clock::time_point sent{};  // its last key
    };
    static constexpr auto kReadTime = std::chrono::milliseconds(150);
    static bool carries(const Keyboard& kb, const Binding& b) {
        const auto syms = kb.symbols(b.keycode);
        return !syms.empty() &&
               std::ranges::all_of(syms, [&](KeySym s) { return s == b.lower || s == b.upper; });
    }

    // The place of a keysym the layout lacks, on a key code of ours: one
    // bound to it before that still carries it, or a spare one (a key code
    // without keysyms now) bound to it now, or else the binding used
    // longest ago, bound anew. A binding another keymap replaced is no
    // longer ours. Bindings stay until the spares run out or the
    // synthesiser goes: clients fetch a changed map lazily, after the key
    // event has been sent. The binding is read back before it is used.
    std::expected<Place, std::string> bind_spare(KeySym sym) {
        const Keyboard& kb = *keyboard_;
        std::erase_if(bound_, [&](const Binding& b) { return !carries(kb, b); });
        for (auto it = bound_.begin(); it != bound_.end(); ++it)
            if (it->lower == sym || it->upper == sym)
                if (auto place = kb.place_on(it->keycode, sym)) {
                    bound_.splice(bound_.end(), bound_, it);
                    return *place;
                }
        std::optional<unsigned> kc;
        for (int code = kb.max_code(); code >= kb.min_code() && !kc; --code)
            if (kb.empty(static_cast<unsigned>(code))) kc = static_cast<unsigned>(code);
        if (!kc && !bound_.empty()) {
            kc = bound_.front().keycode;
            // A client reads a key with the map it fetches when it reads the
            // key (Tk does): the code's last key is given time to be read
            // before the code means another character.
            std::this_thread::sleep_until(bound_.front().sent + kReadTime);
            bound_.pop_front();
        }
        if (!kc) return std::unexpected(std::string("no spare key code to type it with"));
        std::erase_if(bound_, [&](const Binding& b) { return b.keycode == *kc; });
        const auto [lower, upper] = cases_of(sym);
        const Binding made{*kc, lower, upper};
        write_keys({&made, 1});
        const Keyboard& after = now();
        if (carries(after, made)) bound_.push_back(made);
        if (auto place = after.place_on(*kc, sym)) return *place;
        return std::unexpected("the key code bound to it (" + std::to_string(*kc) + ") did not give it");
    }

    // Gives key codes of ours their keysyms (a cased pair on the alphabetic
    // type, whose second level Shift and Caps Lock give as on a layout's
    // letter key; an uncased one on one level), or none (lower NoSymbol),
    // in one change that names every key of the keymap. A client that reads
    // the keymap lazily (Xlib's: Tk, xterm) fetches the keys a change names
    // at its next key lookup, and drops the notice of a change that reaches
    // it during that fetch: the fetch of a change naming every key brings
    // along any change made before it. The server is held from the read to
    // the write, so that no other client's change falls between them.
    void write_keys(std::span<const Binding> keys) {
        Display* d = d_.get();
        XGrabServer(d);
        if (XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
            bool ok = xkb->map && xkb->map->num_types > XkbAlphabeticIndex;
            for (const Binding& k : keys) {
                if (!ok) break;
                const int kc = static_cast<int>(k.keycode);
                XkbMapChangesRec unused{};
                // Emptied first: retyping a key that has keysyms resizes
                // its actions too, which this map, read without them, lacks.
                ok = XkbKeycodeInRange(xkb, kc) && XkbChangeTypesOfKey(xkb, kc, 0, XkbGroup1Mask, nullptr, &unused) == Success;
                if (!ok || k.lower == NoSymbol) continue;
                int type = k.lower == k.upper ? XkbOneLevelIndex : XkbAlphabeticIndex;
                ok = XkbChangeTypesOfKey(xkb, kc, 1, XkbGroup1Mask, &type, &unused) == Success;
                if (!ok) break;
                KeySym* syms = XkbKeySymsPtr(xkb, kc);
                syms[0] = k.lower;
                if (type == XkbAlphabeticIndex) syms[1] = k.upper;
            }
            if (ok) {
                XkbMapChangesRec every{};
                every.changed = XkbKeySymsMask;
                every.first_key_sym = xkb->min_key_code;
                every.num_key_syms = static_cast<unsigned char>(xkb->max_key_code - xkb->min_key_code + 1);
                XkbChangeMap(d, xkb, &every);
            }
            XkbFreeKeyboard(xkb, XkbAllComponentsMask, True);
        }
        XUngrabServer(d);
        XSync(d, False);
    }

    // Only the bindings still ours are undone: a code a new keymap gave
    // another key is that key's.
    void unbind_all() {
        std::lock_guard lk(mu_);
        const Keyboard& kb = now();
        std::vector<Binding> undo;
        for (const auto& b : bound_)
            if (carries(kb, b)) undo.push_back({b.keycode, NoSymbol, NoSymbol});
        bound_.clear();
        if (!undo.empty()) write_keys(undo);
    }

    std::mutex mu_;
    x11::DisplayPtr d_;
    x11::KeyMap map_;
    std::optional<Keyboard> keyboard_;
    int xkb_event_ = -1;
    // The number of the request that read the keyboard last.
    unsigned long looked_up_ = 0;
    std::list<Binding> bound_;
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> make_x11_key_synth() {
    auto d = x11::open_display();
    if (!d) return std::unexpected(d.error());
    if (!x11::has_xtest(d->get())) return std::unexpected(std::string("the X display has no XTest"));
    x11::start_key_guard(d->get());
    return std::make_shared<X11KeySynth>(std::move(*d));
}

}  // namespace platform::input
