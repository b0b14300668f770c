#pragma once
// Keys of the session's keymap for the synthesisers of a Wayland session:
// evdev codes of the named keys, the keysym of a character, and the key
// (and level) of the keymap that gives a keysym.
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/input/key_synth.h"

namespace platform::input::wayland {

inline constexpr unsigned kShiftEvdev = 42;
// Control, Shift, Alt, AltGr and Super, left and right.
inline constexpr unsigned kModifierEvdevs[] = {29, 97, 42, 54, 56, 100, 125, 126};
// XKB key codes are evdev codes plus 8.
inline constexpr unsigned kXkbOffset = 8;

// linux/input-event-codes.h
unsigned named_evdev(NamedKey key);
xkb_keysym_t keysym_of(char32_t c);
std::u32string decode_utf8(std::string_view text);

struct KeyPlace {
    unsigned evdev;
    bool shift;  // at the second level
};
// The key of the first layout giving `sym` at its first or second level.
std::optional<KeyPlace> find_key(xkb_keymap* keymap, xkb_keysym_t sym);

// KeySynth::landing_code and code_for_character over the keymap.
std::optional<std::uint16_t> landing_code_in(xkb_keymap* keymap, const SynthKey& key);
std::expected<std::uint16_t, std::string> code_for_character_in(xkb_keymap* keymap, char32_t c);

// The keymap side of a synthesiser: `Derived` has follow_session() (takes
// up the session's keymap now) and release_all(), called under `mu_`.
template <class Derived>
class KeymapSynth : public KeySynth {
public:
    std::optional<std::uint16_t> landing_code(const SynthKey& k) override {
        std::lock_guard lk(mu_);
        return landing_code_in(keymap_, k);
    }
    std::expected<std::uint16_t, std::string> code_for_character(char32_t c) override {
        std::lock_guard lk(mu_);
        static_cast<Derived*>(this)->follow_session();
        return code_for_character_in(keymap_, c);
    }
    std::expected<int, std::string> release_held() override {
        std::lock_guard lk(mu_);
        return static_cast<Derived*>(this)->release_all();
    }

protected:
    std::mutex mu_;
    xkb_keymap* keymap_ = nullptr;
};

}  // namespace platform::input::wayland
