#pragma once
// The key library: one value for a keyboard shortcut (a set of modifier flags
// and at most one key), its text grammar and canonical text, the names of
// every key, the virtual key codes the listener recognises, and the rule by
// which a registered hotkey matches the live modifier state.
//
// Modifiers: nine flags in 32 bits. Each classic modifier (command, shift,
// control, option) has a left and a right flag; both set means "either side".
// Keys: 126 named keys, values 0..125; 126 stands for "no key" in packed form.
// Virtual key codes are the desktop layer's vocabulary (platform/input/desktop.h):
// the X11 backend translates evdev codes into them through one table.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvik_keys {

// ---- modifiers -------------------------------------------------------------

struct Modifiers {
    std::uint32_t bits = 0;

    static constexpr std::uint32_t kCmdLeft = 0x001;
    static constexpr std::uint32_t kShiftLeft = 0x002;
    static constexpr std::uint32_t kCtrlLeft = 0x004;
    static constexpr std::uint32_t kOptionLeft = 0x008;
    static constexpr std::uint32_t kFn = 0x010;
    static constexpr std::uint32_t kCmdRight = 0x020;
    static constexpr std::uint32_t kShiftRight = 0x040;
    static constexpr std::uint32_t kCtrlRight = 0x080;
    static constexpr std::uint32_t kOptionRight = 0x100;
    static constexpr std::uint32_t kCmd = kCmdLeft | kCmdRight;
    static constexpr std::uint32_t kShift = kShiftLeft | kShiftRight;
    static constexpr std::uint32_t kCtrl = kCtrlLeft | kCtrlRight;
    static constexpr std::uint32_t kOption = kOptionLeft | kOptionRight;

    bool empty() const { return bits == 0; }
    bool has(std::uint32_t flags) const { return (bits & flags) != 0; }
    bool operator==(const Modifiers&) const = default;

    // Whether the live state `actual` satisfies this registered set: per
    // group, neither flag -> neither held; one side -> that side held (the
    // other may be too); both -> at least one held. fn must be equal.
    bool matches(Modifiers actual) const;
};

// The four paired groups in rendering order, with their words.
struct ModifierGroup {
    std::uint32_t left, right;
    std::string_view word;  // "ctrl", "option", "shift", "command"
};
extern const std::array<ModifierGroup, 4> kModifierGroups;

// ---- keys ------------------------------------------------------------------

enum class Key : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    PlayPause, Stop, PrevTrack, NextTrack,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause, Home, End, PageUp, PageDown,
    Left, Right, Up, Down,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash,
    Grave, Section, Yen, JisUnderscore, Eisu, Kana,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter,
    KeypadMinus, KeypadEquals, KeypadComma,
    CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};
inline constexpr int kKeyCount = 126;
inline constexpr std::uint8_t kNoKey = 126;

// The display name ("A", "Space", "KeypadEnter", "\\", "§").
std::string_view key_name(Key key);
// The key whose virtual key code this is (codes 0..176), or none.
std::optional<Key> key_from_key_code(std::uint16_t code);
// The virtual key code of a key, or none for keys the listener never
// reports from a key event (media keys, F21..F24, mouse buttons, ...).
std::optional<std::uint16_t> key_code_of(Key key);
// The key that hotkey text names (lower-case name or alias), or none.
std::optional<Key> key_from_name(std::string_view lower_name);
// MouseLeft .. MouseX2.
bool is_mouse_button(Key key);

// ---- errors ----------------------------------------------------------------

class Error {
public:
    enum class Kind {
        io = 0,
        accessibility_not_granted = 1,
        event_tap_creation = 2,
        run_loop_source = 3,
        hotkey_not_found = 4,
        already_registered = 5,
        event_loop_not_running = 6,
        timed_out = 7,
        recording_start = 8,
        platform = 9,
        empty_hotkey = 10,
        invalid_format = 11,
        unknown_key = 12,
        unknown_modifier = 13,
        lock_failure = 14,
    };
    Error(Kind kind, std::string argument = {}) : kind_(kind), arg_(std::move(argument)) {}
    Kind kind() const { return kind_; }
    const std::string& argument() const { return arg_; }
    // The fixed display text of the kind, with its argument.
    std::string text() const;

private:
    Kind kind_;
    std::string arg_;
};

// ---- hotkeys ---------------------------------------------------------------

struct Hotkey {
    Modifiers modifiers;
    std::optional<Key> key;

    bool operator==(const Hotkey&) const = default;

    // Trimmed text split at "+", empty parts dropped; modifier names may stand
    // before or after the key. Errors: kinds 10, 11 and 12.
    static std::expected<Hotkey, Error> parse(std::string_view text);
    // Canonical text: "ctrl_left+option_right+space", "fn", "command".
    std::string to_string() const;
    // The packed form: modifiers in the low 32 bits, key (or 126) above.
    std::uint64_t packed() const;
};

struct HotkeyHash {
    std::size_t operator()(const Hotkey& h) const noexcept { return std::hash<std::uint64_t>{}(h.packed()); }
};

}  // namespace orvik_keys
