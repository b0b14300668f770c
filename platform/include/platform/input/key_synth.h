#pragma once
// The input simulator: synthetic presses and releases of named keys, of
// virtual key codes and of Unicode characters. On X11 it is XTest; named
// keys go by keysym, a character missing from the layout gets a spare key
// code remapped for it. There is no fast text entry on X11.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace platform::input {

// Command is the Super key on Linux.
enum class NamedKey { Return, Shift, Control, Command, Insert, Escape };

struct SynthKey {
    std::variant<NamedKey, std::uint16_t, char32_t> which;
    static SynthKey named(NamedKey k) { return {k}; }
    static SynthKey code(std::uint16_t virtual_key_code) { return {virtual_key_code}; }
    static SynthKey character(char32_t c) { return {c}; }
};

enum class KeyDirection { press, release, click };

class KeySynth {
public:
    virtual ~KeySynth() = default;
    virtual std::expected<void, std::string> key(const SynthKey& key, KeyDirection direction) = 0;
    // Readies the keys of a text about to be typed key by key: on X11 binds
    // the spare key codes of the characters the layout lacks, all before
    // the first key, so that a client that fetches a changed map when it
    // reads a key finds them all there. Errors are the typing's to meet.
    virtual void prepare_text(std::u32string_view) {}
    // Types a whole text at once; false when the simulator has no such entry.
    virtual std::expected<bool, std::string> fast_text(std::string_view text) = 0;
    // The virtual key code a synthetic key lands on, when it is one the
    // listener knows (named keys and codes always; characters when the
    // layout has them).
    virtual std::optional<std::uint16_t> landing_code(const SynthKey& key) = 0;
    // The virtual key code whose key gives `c` in the active keyboard layout
    // (no modifier), or the reason there is none.
    virtual std::expected<std::uint16_t, std::string> code_for_character(char32_t c) = 0;
    // Releases every key the synthetic keyboard still holds (a program
    // ended inside a chord leaves its keys down); the number released.
    virtual std::expected<int, std::string> release_held() { return 0; }
    // Lets go of the modifier keys on the desktop's keyboard state that this
    // synthesiser does not hold itself (the user's, still down after the
    // shortcut that ended a take), where the desktop keeps one state for all
    // its keyboards and cannot be asked which are down (the remote-desktop
    // portal); elsewhere nothing. The number let go.
    virtual std::expected<int, std::string> release_others_modifiers() { return 0; }
    // Waits up to `bound` for the desktop to let the keys through (it may
    // ask the user first): true once it does, false while it has not
    // answered, the reason when it never will. Keys sent before fail.
    virtual std::expected<bool, std::string> ready(std::chrono::milliseconds) { return true; }
};

// XTest on the display of $DISPLAY; fails when it cannot be opened or lacks XTest.
std::expected<std::shared_ptr<KeySynth>, std::string> make_x11_key_synth();

// The virtual key code of a named key.
std::uint16_t named_key_code(NamedKey key);

}  // namespace platform::input
