#pragma once
// For tests: a program that holds the clipboard and misbehaves while its
// contents are read. It takes the clipboard with a text (X11: the CLIPBOARD
// selection of $DISPLAY, or its PRIMARY one; Wayland: the seat's selection
// on $WAYLAND_DISPLAY, through data control), offering it under five text
// types, and then:
//   stalls    answers the list of types, then never hands the data over (on
//             Wayland, where the types come with the offer, a few bytes and
//             then nothing, the pipe held open)
//   trickles  hands the data over a byte every 1.5 s
//   huge      hands over 100 MB of it for each type, as fast as it is read
//   silent    answers nothing at all (X11: not even the list of types;
//             Wayland: the pipe held open and empty)
// It serves until destroyed; lost() once another program took the clipboard.
//
//   auto owner = UnrulyClipboardOwner::start(Unruly::stalls, Display::x11, "brukerens egen tekst");
//   ... (*owner)->serve_for(100ms) in a loop ...
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace platform::testing {

enum class Unruly { stalls, trickles, huge, silent };
const char* name_of(Unruly how);
std::optional<Unruly> unruly_of(const std::string& name);

inline constexpr std::size_t kUnrulyHugeBytes = 100u * 1000 * 1000;
inline constexpr std::chrono::milliseconds kUnrulyTrickle{1500};

class UnrulyClipboardOwner {
public:
    enum class Server { x11, x11_primary, wayland };
    static std::expected<std::unique_ptr<UnrulyClipboardOwner>, std::string> start(Unruly how, Server server,
                                                                                   std::string text);
    virtual ~UnrulyClipboardOwner() = default;
    // Answers (or not) what comes within `d`.
    virtual void serve_for(std::chrono::milliseconds d) = 0;
    virtual bool lost() const = 0;
};

// An owner served on a thread of its own while this lives.
class ServedClipboardOwner {
public:
    explicit ServedClipboardOwner(std::unique_ptr<UnrulyClipboardOwner> owner);
    ~ServedClipboardOwner();
    ServedClipboardOwner(const ServedClipboardOwner&) = delete;
    ServedClipboardOwner& operator=(const ServedClipboardOwner&) = delete;

private:
    std::unique_ptr<UnrulyClipboardOwner> owner_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace platform::testing
