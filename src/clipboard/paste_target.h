#pragma once
// Where a finished transcript goes: the paste into the focused application,
// or the clipboard when it is only copied. The program's target is the
// input layer's (clipboard::paste_target_of); tests put doubles in its place.
#include <expected>
#include <optional>
#include <string>

namespace clipboard {

struct PasteError {
    enum class Kind {
        Failed,
        // The target asks for a copy to the clipboard in place of the paste.
        CopyInstead,
        // The wait for the window's read was ended (a newer paste began, or
        // the program quits): the clipboard is not the text's to take.
        WaitEnded,
    };
    Kind kind = Kind::Failed;
    std::string message;
    // A text typed key by key that stopped at a character it could not
    // type: the text from that character on (the rest landed).
    std::string not_typed{};
};

struct PasteDone {
    // The clipboard could not be set, so the text was typed in its place.
    bool typed_instead = false;
};

class PasteTarget {
public:
    virtual ~PasteTarget() = default;
    virtual std::expected<PasteDone, PasteError> paste(const std::string& text) = 0;
    // A new paste is about to begin (before the caller's own lock): an
    // earlier paste still waiting for its window's read stops waiting.
    virtual void begin() {}
    // Puts the text on the clipboard; the error text, or none.
    virtual std::optional<std::string> copy(const std::string& text) = 0;
};

}  // namespace clipboard
