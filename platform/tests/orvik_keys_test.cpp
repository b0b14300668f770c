/*
 * Checks hotkey text, modifier matching, key codes and error messages, mostly with tables of
 * cases. Text goes through Hotkey::parse, which gives a hotkey or an error, and to_string renders
 * the canonical form. The two are tested against each other, so what is rendered must parse back
 * to an equal hotkey. Matching takes the modifiers of a parsed hotkey and compares them with a set
 * of held ones.
 */
#include <gtest/gtest.h>

#include "platform/input/orvik_keys.h"

using orvik_keys::Hotkey;
using orvik_keys::Key;
using orvik_keys::Modifiers;

namespace {

// Exactly one of `rendered` and `error` is set in a case, and `rendered` decides which branch of
// the loop runs.
struct ParseCase {
    const char* text;
    const char* rendered;  // nullptr: the parse fails with `error`
    const char* error;
};

TEST(OrvikKeys, ParsesAndRendersCanonicalText) {
    // Order, letter case, outer blanks and empty parts do not matter: "space+shift+ctrl" and
    // "ctrl++a" both parse. Naming both sides gives the form without a side, so "lctrl+rctrl+x"
    // becomes "ctrl+x". A second key is refused before its name is looked up, which is why "a+zzz"
    // complains of multiple keys and not of an unknown one.
    const ParseCase cases[] = {
        {"Ctrl+Shift+Space", "ctrl+shift+space", nullptr},
        {" ctrl + shift + space ", "ctrl+shift+space", nullptr},
        {"space+shift+ctrl", "ctrl+shift+space", nullptr},
        {"ctrl++a", "ctrl+a", nullptr},
        {"cmd", "command", nullptr},
        {"lcmd", "command_left", nullptr},
        {"altgr+a", "option_right+a", nullptr},
        {"ctrl_left+option_right+space", "ctrl_left+option_right+space", nullptr},
        {"lctrl+rctrl+x", "ctrl+x", nullptr},
        {"fn", "fn", nullptr},
        {"function", "fn", nullptr},
        {"ctrl_right", "ctrl_right", nullptr},
        {"del", "forwarddelete", nullptr},
        {"delete", "delete", nullptr},
        {"backspace", "delete", nullptr},
        {"enter", "return", nullptr},
        {"menu", "contextmenu", nullptr},
        {"globe", "dictation", nullptr},
        {"voice", "dictation", nullptr},
        {"back", "mousex1", nullptr},
        {"num7", "7", nullptr},
        {"keypad*", "keypadmultiply", nullptr},
        {"section", "§", nullptr},
        {"¥", "¥", nullptr},
        {"英数", "eisu", nullptr},
        {"ctrl+\xE2\x84\xAA", "ctrl+k", nullptr},  // KELVIN SIGN lower-cases to k
        {"\xE3\x80\x80option+shift+space\xC2\xA0", "option+shift+space", nullptr},
        {"", nullptr, "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"   ", nullptr, "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"+", nullptr, "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"+ +", nullptr, "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"a+b", nullptr, "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
        {"a+zzz", nullptr, "Invalid hotkey format: Multiple keys specified: already have a key, found 'zzz'"},
        {"ctrl+Foo", nullptr, "Unknown key: Foo"},
        {"ctrl+{", nullptr, "Unknown key: {"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto h = Hotkey::parse(c.text);
        if (c.rendered) {
            ASSERT_TRUE(h) << h.error().text();
            EXPECT_EQ(h->to_string(), c.rendered);
            // The canonical text must carry the whole hotkey, sides included, or text that was
            // rendered and stored would come back as a different one.
            auto again = Hotkey::parse(h->to_string());
            ASSERT_TRUE(again);
            EXPECT_EQ(*again, *h);
        } else {
            ASSERT_FALSE(h);
            EXPECT_EQ(h.error().text(), c.error);
        }
    }
}

TEST(OrvikKeys, EveryKeyNameRoundTrips) {
    // The cast relies on the keys being numbered from 0 without gaps, up to kKeyCount.
    for (int v = 0; v < orvik_keys::kKeyCount; ++v) {
        const Key k = static_cast<Key>(v);
        Hotkey h{{}, k};
        auto back = Hotkey::parse(h.to_string());
        ASSERT_TRUE(back) << orvik_keys::key_name(k);
        EXPECT_EQ(back->key, k);
        // Not every key needs a code. Where there is one, looking it up must give the same key, or
        // a press would be reported under another name.
        if (auto code = orvik_keys::key_code_of(k)) {
            EXPECT_EQ(orvik_keys::key_from_key_code(*code), k);
        }
    }
}

TEST(OrvikKeys, MatchingTable) {
    struct Case {
        const char* registered;
        // The modifier bits held down at the moment of the press.
        std::uint32_t actual;
        bool match;
    };
    // A modifier without a side accepts the left, the right or both. One with a side needs that
    // side and tolerates its twin: "ctrl_left+a" matches when both are held, but not with the
    // right alone. A modifier the hotkey does not name must be up, so "a" fails with shift and
    // "ctrl+a" fails with fn.
    const Case cases[] = {
        {"ctrl+a", Modifiers::kCtrlRight, true},
        {"ctrl+a", Modifiers::kCtrlLeft | Modifiers::kCtrlRight, true},
        {"ctrl_left+a", Modifiers::kCtrlRight, false},
        {"ctrl_left+a", Modifiers::kCtrlLeft | Modifiers::kCtrlRight, true},
        {"ctrl_right", Modifiers::kCtrlRight, true},
        {"ctrl_right", Modifiers::kCtrlLeft, false},
        {"a", Modifiers::kShiftLeft, false},
        {"a", 0, true},
        {"fn", 0, false},
        {"fn", Modifiers::kFn, true},
        {"ctrl+a", Modifiers::kCtrlLeft | Modifiers::kFn, false},
        {"cmd_left+k", Modifiers::kCmdRight, false},
        {"option+shift+space", Modifiers::kOptionRight | Modifiers::kShiftLeft, true},
        {"option+shift+space", Modifiers::kOptionRight, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registered);
        auto h = Hotkey::parse(c.registered);
        ASSERT_TRUE(h);
        // This compares the modifiers alone; the key in the registered text plays no part in the
        // result.
        EXPECT_EQ(h->modifiers.matches(Modifiers{c.actual}), c.match);
    }
}

TEST(OrvikKeys, KeyCodes) {
    EXPECT_EQ(orvik_keys::key_from_key_code(0xB0), Key::Dictation);
    EXPECT_EQ(orvik_keys::key_from_key_code(0x09), Key::V);
    EXPECT_EQ(orvik_keys::key_from_key_code(0x72), Key::Insert);
    EXPECT_EQ(orvik_keys::key_from_key_code(0x76), Key::F4);
    // A code without a key must give an empty result and not some default key, up to 0xFFFF, the
    // largest value the type holds.
    for (std::uint16_t none : {52, 54, 55, 56, 58, 63, 66, 127, 175, 177, 300, 0xFFFF})
        EXPECT_FALSE(orvik_keys::key_from_key_code(none)) << none;
}

TEST(OrvikKeys, ErrorTexts) {
    using K = orvik_keys::Error::Kind;
    EXPECT_EQ(orvik_keys::Error(K::accessibility_not_granted).text(),
              "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
              "Accessibility");
    EXPECT_EQ(orvik_keys::Error(K::event_tap_creation, "x").text(), "Failed to create event tap: x");
    // The detail is the bare id; the message wraps it, so "7" reads as HotkeyId(7).
    EXPECT_EQ(orvik_keys::Error(K::hotkey_not_found, "7").text(), "Hotkey with id HotkeyId(7) not found");
    EXPECT_EQ(orvik_keys::Error(K::event_loop_not_running).text(), "Event loop not running");
}

}  // namespace
