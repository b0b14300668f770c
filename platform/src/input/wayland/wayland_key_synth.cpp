// Key synthesis through the compositor's virtual keyboard
// (zwp_virtual_keyboard_manager_v1: sway and the wlroots family). The
// keyboard carries the session's own keymap, so the focused window reads the
// keys as the user's layout has them and nothing reloads a keymap for a
// chord; the key that gives a character is looked up in that keymap. Text
// with characters the layout lacks is typed through a keymap of its own,
// uploaded for the text and replaced by the session's after it. Each key is
// a round trip: when it returns, the compositor has handled it. The
// compositor drops the keyboard with the connection, so a process that dies
// mid-chord takes its held keys with it.
#include <time.h>
#include <xkbcommon/xkbcommon.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/input/desktop.h"
#include "platform/input/key_synth.h"
#include "platform/input/wayland.h"
#include "keymap_keys.h"
#include "wayland_client.h"

namespace platform::input {

namespace {

using wayland::Connection;

using wayland::decode_utf8;
using wayland::find_key;
using wayland::keysym_of;
using wayland::kShiftEvdev;
using wayland::kXkbOffset;
using wayland::named_evdev;
using Place = wayland::KeyPlace;

std::uint32_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// A keymap whose key codes 9, 10, ... each give one of `syms` at the first
// level.
std::string keymap_for(const std::vector<xkb_keysym_t>& syms) {
    std::string codes, symbols;
    for (std::size_t i = 0; i < syms.size(); ++i) {
        const std::string code = std::to_string(kXkbOffset + 1 + i);
        char name[64];
        if (xkb_keysym_get_name(syms[i], name, sizeof name) < 0) continue;
        codes += "  <K" + code + "> = " + code + ";\n";
        symbols += "  key <K" + code + "> { [ " + name + " ] };\n";
    }
    return "xkb_keymap {\nxkb_keycodes \"vokra\" {\n  minimum = 8;\n  maximum = 255;\n" + codes +
           "};\nxkb_types \"vokra\" { include \"complete\" };\nxkb_compat \"vokra\" { include \"complete\" };\n"
           "xkb_symbols \"vokra\" {\n" +
           symbols + "};\n};\n";
}

class WaylandKeySynth final : public wayland::KeymapSynth<WaylandKeySynth> {
public:
    WaylandKeySynth(std::unique_ptr<Connection> c, zwp_virtual_keyboard_v1* vk) : c_(std::move(c)), vk_(vk) {
        ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    }
    ~WaylandKeySynth() override {
        std::lock_guard lk(mu_);
        release_all();
        zwp_virtual_keyboard_v1_destroy(vk_);
        c_->roundtrip();
        drop_keymap();
        if (ctx_) xkb_context_unref(ctx_);
    }

    // Uploads the session's keymap; false when none compiles.
    bool start() {
        std::lock_guard lk(mu_);
        return follow_session();
    }

    std::expected<void, std::string> key(const SynthKey& k, KeyDirection dir) override {
        std::lock_guard lk(mu_);
        if (const auto* named = std::get_if<NamedKey>(&k.which)) return send(named_evdev(*named), dir);
        if (const auto* code = std::get_if<std::uint16_t>(&k.which)) {
            auto evdev = x11::evdev_from_key_code(*code);
            if (!evdev) return std::unexpected("no key for virtual key code " + std::to_string(*code));
            return send(*evdev, dir);
        }
        const char32_t c = std::get<char32_t>(k.which);
        if (auto place = find(keysym_of(c))) return send_place(*place, dir);
        if (dir == KeyDirection::release) return {};
        return type_through_own_keymap(std::u32string(1, c));
    }

    std::expected<bool, std::string> fast_text(std::string_view text) override {
        std::lock_guard lk(mu_);
        follow_session();
        const std::u32string chars = decode_utf8(text);
        bool all_in_layout = true;
        for (char32_t c : chars) all_in_layout &= find(keysym_of(c)).has_value();
        if (all_in_layout) {
            for (char32_t c : chars)
                if (auto r = send_place(*find(keysym_of(c)), KeyDirection::click); !r) return std::unexpected(r.error());
            return true;
        }
        if (auto r = type_through_own_keymap(chars); !r) return std::unexpected(r.error());
        return true;
    }

private:
    friend wayland::KeymapSynth<WaylandKeySynth>;
    void drop_keymap() {
        if (state_) xkb_state_unref(state_);
        if (keymap_) xkb_keymap_unref(keymap_);
        state_ = nullptr;
        keymap_ = nullptr;
    }

    bool upload(const std::string& text) {
        xkb_keymap* km = xkb_keymap_new_from_string(ctx_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        if (!km) return false;
        const int fd = wayland::keymap_file(text);
        if (fd < 0) {
            xkb_keymap_unref(km);
            return false;
        }
        zwp_virtual_keyboard_v1_keymap(vk_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, static_cast<std::uint32_t>(fd),
                                       static_cast<std::uint32_t>(text.size() + 1));
        ::close(fd);
        drop_keymap();
        keymap_ = km;
        state_ = xkb_state_new(km);
        uploaded_ = text;
        return c_->roundtrip();
    }

    // The keymap the user's keyboard has now (a layout switch sends a new
    // one); the environment's default when the seat has no other keyboard.
    bool follow_session() {
        std::string want;
        if (auto session = c_->session_keymap()) want = *session;
        if (want.empty() && !keymap_) want = wayland::default_keymap();
        if (want.empty() || want == uploaded_) return keymap_ != nullptr;
        if (!held_.empty()) return true;  // not inside a chord
        return upload(want) || keymap_ != nullptr;
    }

    std::optional<Place> find(xkb_keysym_t sym) { return find_key(keymap_, sym); }

    std::expected<void, std::string> send_place(const Place& p, KeyDirection dir) {
        if (p.shift) {
            if (auto r = press(kShiftEvdev, true); !r) return r;
        }
        auto r = send(p.evdev, dir);
        if (p.shift) (void)press(kShiftEvdev, false);
        return r;
    }

    std::expected<void, std::string> send(unsigned evdev, KeyDirection dir) {
        if (dir != KeyDirection::release)
            if (auto r = press(evdev, true); !r) return r;
        if (dir != KeyDirection::press)
            if (auto r = press(evdev, false); !r) return r;
        return {};
    }

    std::expected<void, std::string> press(unsigned evdev, bool down) {
        if (!keymap_) return std::unexpected(std::string("the virtual keyboard has no keymap"));
        zwp_virtual_keyboard_v1_key(vk_, now_ms(), evdev, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        xkb_state_update_key(state_, evdev + kXkbOffset, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(vk_, xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
        if (down) held_.insert(evdev);
        else held_.erase(evdev);
        if (!c_->roundtrip()) return std::unexpected(std::string("the compositor closed the connection"));
        return {};
    }

    int release_all() {
        int n = 0;
        const std::set<unsigned> held = held_;
        for (unsigned evdev : held) n += press(evdev, false).has_value();
        return n;
    }

    // Types `chars` with a keymap of their own, in batches of as many
    // distinct characters as key codes, then puts the session's back.
    std::expected<void, std::string> type_through_own_keymap(const std::u32string& chars) {
        const std::string session = uploaded_;
        std::size_t i = 0;
        std::expected<void, std::string> result;
        while (i < chars.size() && result) {
            std::map<xkb_keysym_t, unsigned> slot;
            std::vector<xkb_keysym_t> syms;
            std::size_t end = i;
            for (; end < chars.size(); ++end) {
                const xkb_keysym_t sym = keysym_of(chars[end]);
                if (sym == XKB_KEY_NoSymbol || slot.count(sym)) continue;
                if (syms.size() == 240) break;
                slot[sym] = static_cast<unsigned>(syms.size() + 1);
                syms.push_back(sym);
            }
            if (!upload(keymap_for(syms))) {
                result = std::unexpected(std::string("the compositor refused a keymap for the text"));
                break;
            }
            for (; i < end && result; ++i)
                if (auto it = slot.find(keysym_of(chars[i])); it != slot.end()) result = send(it->second, KeyDirection::click);
        }
        if (!session.empty() && !upload(session) && result)
            result = std::unexpected(std::string("the session's keymap could not be put back"));
        return result;
    }

    std::unique_ptr<Connection> c_;
    zwp_virtual_keyboard_v1* vk_;
    xkb_context* ctx_ = nullptr;
    xkb_state* state_ = nullptr;
    std::string uploaded_;
    std::set<unsigned> held_;
};

}  // namespace

std::expected<std::shared_ptr<KeySynth>, std::string> make_wayland_key_synth() {
    auto c = Connection::open();
    if (!c) return std::unexpected(c.error());
    if (!(*c)->seat()) return std::unexpected(std::string("the compositor has no seat"));
    if (!(*c)->virtual_keyboards())
        return std::unexpected(std::string("the compositor offers no virtual keyboard (zwp_virtual_keyboard_manager_v1)"));
    auto* vk = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard((*c)->virtual_keyboards(), (*c)->seat());
    auto synth = std::make_shared<WaylandKeySynth>(std::move(*c), vk);
    if (!synth->start()) return std::unexpected(std::string("no keymap for the virtual keyboard"));
    return synth;
}

}  // namespace platform::input
