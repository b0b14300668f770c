#pragma once
// For tests: a small X client of our own that holds the input focus, types
// what it is sent into a buffer (Escape as "\x1b"), and pastes the CLIPBOARD selection into it
// on Ctrl+V, Shift+Insert or Ctrl+Shift+V. On each paste it reads the text
// 0, 1 or 2 times (a set time apart, the first a set time after the chord:
// a slow application), or asks only for a marker type. It may follow the
// clipboard as a GTK terminal does: after each change of its owner it asks
// the new owner for its types (a set time after the change: a busy one),
// and until the answer came its paste does nothing. It notes, on the X
// server's clock, when the clipboard's owner changed and when each chord came.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

class X11PasteTarget {
public:
    enum class Reads { none, once, twice, marker_only };
    struct Options {
        Reads reads = Reads::once;
        std::chrono::milliseconds between_reads{50};
        std::chrono::milliseconds before_read{0};
        // Asks each new owner of the clipboard for its types this long after
        // the change; none: it does not follow the clipboard.
        std::optional<std::chrono::milliseconds> asks_types_after{};
    };
    static std::expected<std::unique_ptr<X11PasteTarget>, std::string> start(Options options);
    ~X11PasteTarget();

    std::string text() const;
    // Waits (real time) until the buffer holds `want`; false on time-out.
    bool wait_for_text(const std::string& want, std::chrono::milliseconds timeout) const;
    // "ctrl_v", "shift_insert", "ctrl_shift_v" as they came.
    std::vector<std::string> chords() const;
    // "enter", "ctrl_enter", "cmd_enter".
    std::vector<std::string> submits() const;
    // When each text read was answered.
    std::vector<std::chrono::steady_clock::time_point> read_times() const;
    // For each chord, the X server's milliseconds from the clipboard's last
    // change of owner before it to the chord (none when it had not changed).
    std::vector<std::optional<long>> chords_after_change() const;
    // Takes the input focus (again).
    void focus();
    unsigned long window() const;
    void clear();

    struct Impl;

private:
    X11PasteTarget() = default;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
