#include "platform/input/orvik_keys.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

namespace orvik_keys {
namespace {

constexpr std::uint16_t kNoCode = 0xFFFF;

struct KeyInfo {
    std::string_view name;
    std::vector<std::string_view> aliases;  // besides the lower-case name
    std::uint16_t code;                     // virtual key code, kNoCode for none
};

// Indexed by the key's value.
const std::vector<KeyInfo>& key_table() {
    static const std::vector<KeyInfo> table = [] {
        std::vector<KeyInfo> t;
        const std::uint16_t letters[26] = {0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22,
                                           0x26, 0x28, 0x25, 0x2E, 0x2D, 0x1F, 0x23, 0x0C, 0x0F,
                                           0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06};
        static const char* kLetters[26] = {"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M",
                                           "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z"};
        for (int i = 0; i < 26; ++i) t.push_back({kLetters[i], {}, letters[i]});
        static const char* kDigits[10] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
        static const char* kNumAliases[10] = {"num0", "num1", "num2", "num3", "num4",
                                              "num5", "num6", "num7", "num8", "num9"};
        const std::uint16_t digits[10] = {0x1D, 0x12, 0x13, 0x14, 0x15, 0x17, 0x16, 0x1A, 0x1C, 0x19};
        for (int i = 0; i < 10; ++i) t.push_back({kDigits[i], {kNumAliases[i]}, digits[i]});
        t.push_back({"PlayPause", {}, kNoCode});
        t.push_back({"Stop", {}, kNoCode});
        t.push_back({"PrevTrack", {}, kNoCode});
        t.push_back({"NextTrack", {}, kNoCode});
        static const char* kF[24] = {"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                     "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                     "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
        const std::uint16_t fcodes[24] = {0x7A, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64,
                                          0x65, 0x6D, 0x67, 0x6F, 0x69, 0x6B, 0x71, 0x6A,
                                          0x40, 0x4F, 0x50, 0x5A, kNoCode, kNoCode, kNoCode, kNoCode};
        for (int i = 0; i < 24; ++i) t.push_back({kF[i], {}, fcodes[i]});
        t.push_back({"Space", {}, 0x31});
        t.push_back({"Return", {"enter"}, 0x24});
        t.push_back({"Tab", {}, 0x30});
        t.push_back({"Escape", {"esc"}, 0x35});
        t.push_back({"Delete", {"backspace"}, 0x33});
        t.push_back({"ForwardDelete", {"del"}, 0x75});
        t.push_back({"Insert", {"ins"}, 0x72});
        t.push_back({"Pause", {"break"}, kNoCode});
        t.push_back({"Home", {}, 0x73});
        t.push_back({"End", {}, 0x77});
        t.push_back({"PageUp", {}, 0x74});
        t.push_back({"PageDown", {}, 0x79});
        t.push_back({"Left", {"leftarrow"}, 0x7B});
        t.push_back({"Right", {"rightarrow"}, 0x7C});
        t.push_back({"Up", {"uparrow"}, 0x7E});
        t.push_back({"Down", {"downarrow"}, 0x7D});
        t.push_back({"-", {"minus"}, 0x1B});
        t.push_back({"=", {"equal", "equals"}, 0x18});
        t.push_back({"[", {"leftbracket"}, 0x21});
        t.push_back({"]", {"rightbracket"}, 0x1E});
        t.push_back({"\\", {"backslash"}, 0x2A});
        t.push_back({";", {"semicolon"}, 0x29});
        t.push_back({"'", {"quote"}, 0x27});
        t.push_back({",", {"comma"}, 0x2B});
        t.push_back({".", {"period"}, 0x2F});
        t.push_back({"/", {"slash"}, 0x2C});
        t.push_back({"`", {"grave", "backtick"}, 0x32});
        t.push_back({"§", {"section"}, 0x0A});
        t.push_back({"¥", {"yen", "jisyen"}, 0x5D});
        t.push_back({"JisUnderscore", {}, 0x5E});
        t.push_back({"Eisu", {"jiseisu", "英数"}, 0x66});
        t.push_back({"Kana", {"jiskana", "かな"}, 0x68});
        static const char* kPad[10] = {"Keypad0", "Keypad1", "Keypad2", "Keypad3", "Keypad4",
                                       "Keypad5", "Keypad6", "Keypad7", "Keypad8", "Keypad9"};
        const std::uint16_t pad[10] = {0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C};
        for (int i = 0; i < 10; ++i) t.push_back({kPad[i], {}, pad[i]});
        t.push_back({"KeypadDecimal", {"keypad."}, 0x41});
        t.push_back({"KeypadMultiply", {"keypad*"}, 0x43});
        t.push_back({"KeypadPlus", {}, 0x45});
        t.push_back({"KeypadClear", {}, 0x47});
        t.push_back({"KeypadDivide", {"keypad/"}, 0x4B});
        t.push_back({"KeypadEnter", {}, 0x4C});
        t.push_back({"KeypadMinus", {"keypad-"}, 0x4E});
        t.push_back({"KeypadEquals", {"keypad="}, 0x51});
        t.push_back({"KeypadComma", {"keypad,"}, 0x5F});
        t.push_back({"CapsLock", {"caps"}, 0x39});
        t.push_back({"ScrollLock", {"scroll"}, kNoCode});
        t.push_back({"NumLock", {}, kNoCode});
        t.push_back({"PrintScreen", {"prtsc", "sysrq"}, kNoCode});
        t.push_back({"ContextMenu", {"menu", "apps", "application"}, 0x6E});
        t.push_back({"Dictation", {"voice", "globe"}, 0xB0});
        t.push_back({"MouseLeft", {"leftclick", "lmb", "mouse1"}, kNoCode});
        t.push_back({"MouseRight", {"rightclick", "rmb", "mouse2"}, kNoCode});
        t.push_back({"MouseMiddle", {"middleclick", "mmb", "mouse3"}, kNoCode});
        t.push_back({"MouseX1", {"xbutton1", "mouse4", "back"}, kNoCode});
        t.push_back({"MouseX2", {"xbutton2", "mouse5", "forward"}, kNoCode});
        return t;
    }();
    return table;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Full lower-casing as far as it can change whether a part names a key or a
// modifier: ASCII letters, and KELVIN SIGN (U+212A), whose lower case is "k".
std::string name_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {
            out += 'k';
            i += 2;
        } else {
            char c = s[i];
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    return out;
}

// Length of the Unicode white-space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    static constexpr std::string_view kWide[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    for (auto w : kWide)
        if (s.compare(i, w.size(), w) == 0) return w.size();
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    size_t b = 0;
    while (b < s.size()) {
        size_t n = white_space_at(s, b);
        if (!n) break;
        b += n;
    }
    s.remove_prefix(b);
    // From the end: step back over whole characters.
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        size_t n = white_space_at(s, start);
        if (!n || start + n != s.size()) break;
        s.remove_suffix(n);
    }
    return s;
}

const std::unordered_map<std::string, std::uint32_t>& modifier_names() {
    static const std::unordered_map<std::string, std::uint32_t> m = [] {
        std::unordered_map<std::string, std::uint32_t> t;
        auto add = [&](std::uint32_t flag, std::initializer_list<const char*> names) {
            for (auto* n : names) t.emplace(n, flag);
        };
        add(Modifiers::kCmdLeft, {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left",
                                  "winleft", "win_left", "windowsleft", "windows_left", "metaleft", "meta_left",
                                  "superleft", "super_left"});
        add(Modifiers::kShiftLeft, {"lshift", "shiftleft", "shift_left"});
        add(Modifiers::kCtrlLeft, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"});
        add(Modifiers::kOptionLeft, {"lopt", "lalt", "loption", "optleft", "altleft", "opt_left", "alt_left",
                                     "optionleft", "option_left"});
        add(Modifiers::kFn, {"fn", "function"});
        add(Modifiers::kCmdRight, {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right",
                                   "winright", "win_right", "windowsright", "windows_right", "metaright",
                                   "meta_right", "superright", "super_right"});
        add(Modifiers::kShiftRight, {"rshift", "shiftright", "shift_right"});
        add(Modifiers::kCtrlRight, {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright",
                                    "control_right"});
        add(Modifiers::kOptionRight, {"ropt", "ralt", "altgr", "roption", "optright", "altright", "opt_right",
                                      "alt_right", "optionright", "option_right"});
        add(Modifiers::kCmd, {"cmd", "command", "win", "windows", "meta", "super"});
        add(Modifiers::kShift, {"shift"});
        add(Modifiers::kCtrl, {"ctrl", "control"});
        add(Modifiers::kOption, {"opt", "option", "alt"});
        return t;
    }();
    return m;
}

const std::unordered_map<std::string, Key>& key_names() {
    static const std::unordered_map<std::string, Key> m = [] {
        std::unordered_map<std::string, Key> t;
        const auto& table = key_table();
        for (size_t i = 0; i < table.size(); ++i) {
            t.emplace(ascii_lower(table[i].name), static_cast<Key>(i));
            for (auto a : table[i].aliases) t.emplace(std::string(a), static_cast<Key>(i));
        }
        return t;
    }();
    return m;
}

const std::array<std::int16_t, 177>& code_table() {
    static const std::array<std::int16_t, 177> t = [] {
        std::array<std::int16_t, 177> a{};
        a.fill(-1);
        const auto& table = key_table();
        for (size_t i = 0; i < table.size(); ++i)
            if (table[i].code != kNoCode) a[table[i].code] = static_cast<std::int16_t>(i);
        return a;
    }();
    return t;
}

}  // namespace

const std::array<ModifierGroup, 4> kModifierGroups{{
    {Modifiers::kCtrlLeft, Modifiers::kCtrlRight, "ctrl"},
    {Modifiers::kOptionLeft, Modifiers::kOptionRight, "option"},
    {Modifiers::kShiftLeft, Modifiers::kShiftRight, "shift"},
    {Modifiers::kCmdLeft, Modifiers::kCmdRight, "command"},
}};

bool Modifiers::matches(Modifiers actual) const {
    for (const auto& g : kModifierGroups) {
        const bool l = has(g.left), r = has(g.right);
        const bool al = actual.has(g.left), ar = actual.has(g.right);
        if (!l && !r) {
            if (al || ar) return false;
        } else if (l && !r) {
            if (!al) return false;
        } else if (r && !l) {
            if (!ar) return false;
        } else if (!al && !ar) {
            return false;
        }
    }
    return has(kFn) == actual.has(kFn);
}

std::string_view key_name(Key key) { return key_table()[static_cast<size_t>(key)].name; }

std::optional<Key> key_from_key_code(std::uint16_t code) {
    if (code >= 177) return std::nullopt;
    const auto v = code_table()[code];
    if (v < 0) return std::nullopt;
    return static_cast<Key>(v);
}

std::optional<std::uint16_t> key_code_of(Key key) {
    const auto c = key_table()[static_cast<size_t>(key)].code;
    if (c == kNoCode) return std::nullopt;
    return c;
}

std::optional<Key> key_from_name(std::string_view lower_name) {
    auto it = key_names().find(std::string(lower_name));
    if (it == key_names().end()) return std::nullopt;
    return it->second;
}

bool is_mouse_button(Key key) { return key >= Key::MouseLeft && key <= Key::MouseX2; }

std::string Error::text() const {
    switch (kind_) {
        case Kind::io: return fmt::format("IO error: {}", arg_);
        case Kind::accessibility_not_granted:
            return "Accessibility permission not granted. Please enable it in System Settings > Privacy & "
                   "Security > Accessibility";
        case Kind::event_tap_creation: return fmt::format("Failed to create event tap: {}", arg_);
        case Kind::run_loop_source: return "Failed to create run loop source";
        case Kind::hotkey_not_found: return fmt::format("Hotkey with id HotkeyId({}) not found", arg_);
        case Kind::already_registered: return fmt::format("Hotkey already registered: {}", arg_);
        case Kind::event_loop_not_running: return "Event loop not running";
        case Kind::timed_out: return "Operation timed out";
        case Kind::recording_start: return "Failed to start recording";
        case Kind::platform: return fmt::format("Platform error: {}", arg_);
        case Kind::empty_hotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
        case Kind::invalid_format: return fmt::format("Invalid hotkey format: {}", arg_);
        case Kind::unknown_key: return fmt::format("Unknown key: {}", arg_);
        case Kind::unknown_modifier: return fmt::format("Unknown modifier: {}", arg_);
        case Kind::lock_failure: return "Internal error: Mutex poisoned";
    }
    return {};
}

std::expected<Hotkey, Error> Hotkey::parse(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::unexpected(Error(Error::Kind::empty_hotkey));
    Hotkey h;
    size_t pos = 0;
    while (pos <= trimmed.size()) {
        size_t plus = trimmed.find('+', pos);
        if (plus == std::string_view::npos) plus = trimmed.size();
        const std::string_view part = trim_unicode(trimmed.substr(pos, plus - pos));
        pos = plus + 1;
        if (part.empty()) continue;
        const std::string lower = name_lower(part);
        if (auto m = modifier_names().find(lower); m != modifier_names().end()) {
            h.modifiers.bits |= m->second;
            continue;
        }
        if (h.key)
            return std::unexpected(Error(Error::Kind::invalid_format,
                                         fmt::format("Multiple keys specified: already have a key, found '{}'", part)));
        auto key = key_from_name(lower);
        if (!key) return std::unexpected(Error(Error::Kind::unknown_key, std::string(part)));
        h.key = key;
    }
    if (h.modifiers.empty() && !h.key) return std::unexpected(Error(Error::Kind::empty_hotkey));
    return h;
}

std::string Hotkey::to_string() const {
    std::string out;
    auto add = [&](std::string_view w) {
        if (!out.empty()) out += '+';
        out += w;
    };
    for (const auto& g : kModifierGroups) {
        const bool l = modifiers.has(g.left), r = modifiers.has(g.right);
        if (l && r) add(g.word);
        else if (l) add(std::string(g.word) + "_left");
        else if (r) add(std::string(g.word) + "_right");
    }
    if (modifiers.has(Modifiers::kFn)) add("fn");
    if (key) add(ascii_lower(key_name(*key)));
    return out;
}

std::uint64_t Hotkey::packed() const {
    return static_cast<std::uint64_t>(modifiers.bits) |
           (static_cast<std::uint64_t>(key ? static_cast<std::uint8_t>(*key) : kNoKey) << 32);
}

}  // namespace orvik_keys
