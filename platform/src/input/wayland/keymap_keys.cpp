#include "keymap_keys.h"

#include "wayland_client.h"

namespace platform::input::wayland {

unsigned named_evdev(NamedKey key) {
    switch (key) {
        case NamedKey::Return: return 28;
        case NamedKey::Shift: return kShiftEvdev;
        case NamedKey::Control: return 29;
        case NamedKey::Command: return 125;
        case NamedKey::Insert: return 110;
        case NamedKey::Escape: return 1;
    }
    return 0;
}

xkb_keysym_t keysym_of(char32_t c) {
    if (c == U'\n' || c == U'\r') return XKB_KEY_Return;
    if (c == U'\t') return XKB_KEY_Tab;
    if (c == U'\b') return XKB_KEY_BackSpace;
    return xkb_utf32_to_keysym(static_cast<std::uint32_t>(c));
}

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += n;
        out.push_back(cp);
    }
    return out;
}

std::optional<KeyPlace> find_key(xkb_keymap* keymap, xkb_keysym_t sym) {
    if (!keymap || sym == XKB_KEY_NoSymbol) return std::nullopt;
    const xkb_layout_index_t layout = 0;
    for (xkb_level_index_t level = 0; level < 2; ++level)
        for (xkb_keycode_t kc = xkb_keymap_min_keycode(keymap); kc <= xkb_keymap_max_keycode(keymap); ++kc) {
            if (kc < kXkbOffset) continue;
            if (xkb_keymap_num_levels_for_key(keymap, kc, layout) <= level) continue;
            const xkb_keysym_t* syms = nullptr;
            const int n = xkb_keymap_key_get_syms_by_level(keymap, kc, layout, level, &syms);
            if (n == 1 && syms[0] == sym) return KeyPlace{kc - kXkbOffset, level == 1};
        }
    return std::nullopt;
}

std::optional<std::uint16_t> landing_code_in(xkb_keymap* keymap, const SynthKey& k) {
    if (const auto* named = std::get_if<NamedKey>(&k.which)) return named_key_code(*named);
    if (const auto* code = std::get_if<std::uint16_t>(&k.which)) return *code;
    auto place = find_key(keymap, keysym_of(std::get<char32_t>(k.which)));
    if (!place) return std::nullopt;
    return x11::key_code_from_evdev(place->evdev);
}

std::expected<std::uint16_t, std::string> code_for_character_in(xkb_keymap* keymap, char32_t c) {
    auto place = find_key(keymap, keysym_of(c));
    if (!place || place->shift) return std::unexpected(std::string("no key of the session's keyboard layout gives it"));
    if (auto code = x11::key_code_from_evdev(place->evdev)) return *code;
    return std::unexpected("the key with evdev code " + std::to_string(place->evdev) + " has no virtual key code");
}

}  // namespace platform::input::wayland
