#pragma once
// X11 plumbing shared by the key listener's tap, the hot keys, the key
// synthesiser and the pasteboard: opening a display, the one table from
// evdev key codes to the layer's virtual key codes, and the keyboard map of a
// connection (which X key code is which virtual key, which modifier bit each
// modifier key sets).
#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::input::x11 {

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display named by $DISPLAY; the error names it.
std::expected<DisplayPtr, std::string> open_display();

// Whether the display has XInput 2.1 or later (and its opcode).
std::optional<int> xinput_opcode(Display* d);
bool has_xtest(Display* d);

// The one table: evdev code -> virtual key code, and back.
std::optional<std::uint16_t> key_code_from_evdev(unsigned evdev);
std::optional<unsigned> evdev_from_key_code(std::uint16_t key_code);

// X key codes are evdev codes plus 8 under the evdev rules.
inline constexpr unsigned kEvdevOffset = 8;

// The keyboard map of one connection.
class KeyMap {
public:
    void load(Display* d);
    // Virtual key code of an X key code: a key whose first keysym is a
    // modifier (Shift_L, Control_R, Alt_L, Super_R, ISO_Level3_Shift,
    // Caps_Lock, ...) is that modifier key, whatever its place; every other
    // key goes through the evdev table.
    std::optional<std::uint16_t> key_code(unsigned x_keycode) const;
    // X key codes that give a virtual key code (the table's first).
    std::vector<unsigned> x_keycodes(std::uint16_t key_code) const;
    // The X modifier bit (ShiftMask .. Mod5Mask) a modifier key sets, or 0.
    unsigned modifier_mask(std::uint16_t modifier_key_code) const;
    unsigned num_lock_mask() const { return num_lock_mask_; }
    // Reloads on a MappingNotify event; true when `e` was one.
    bool follow(Display* d, XEvent& e);

private:
    std::array<std::int32_t, 256> to_code_{};
    std::array<unsigned, 256> mask_of_x_{};
    unsigned num_lock_mask_ = 0;
};

// Grabs a key on the root window with a checked request, so a refusal comes
// back here rather than to any process-wide error handler. Returns the X
// error code (10 is BadAccess), or 0.
int grab_key_checked(Display* d, unsigned x_keycode, unsigned modifiers, bool sync_keyboard);
void ungrab_key(Display* d, unsigned x_keycode, unsigned modifiers);

// The four lock combinations a grab repeats over (none, Caps Lock, Num Lock,
// both), so that a grab holds whatever locks are on.
std::vector<unsigned> lock_variants(const KeyMap& map);

// The slave keyboards of the display: the synthetic ones (XTest devices,
// which only synthetic input drives) or the others (the user's own).
std::vector<int> keyboard_devices(Display* d, bool synthetic);
// The keys a device holds down now, a bit per X key code; none when the
// device cannot be read.
using KeyBits = std::array<unsigned char, 32>;
std::optional<KeyBits> device_keys(Display* d, int device_id);
inline bool key_down(const KeyBits& bits, unsigned x_keycode) {
    return x_keycode < 256 && (bits[x_keycode / 8] & (1u << (x_keycode % 8)));
}

// The keys this process's synthesisers hold down on the display of `d`
// (by its name), so that they are told from keys other clients hold on the
// same synthetic keyboards. A press is noted before it is sent and a release
// after the server took it, so a key of ours is never seen as another's.
void note_own_key(Display* d, unsigned x_keycode, bool down);
KeyBits own_keys(Display* d);

// Lets go of the keys in `which` that the synthetic keyboards hold down;
// the number let go.
int release_synthetic_keys(Display* d, const KeyBits& which);

// The guard of the keys this process holds down on the synthetic keyboards
// of `d`: a process of its own (vokra-key-guard, beside the executable),
// told of each key of ours as it goes down and up (note_own_key), that lets
// go of what is still down once this process has ended, killed inside a
// chord as much as quitting. Started once a process; none where the
// guard's program is not there (a test program's folder).
void start_key_guard(Display* d);
// The guard's side: reads the notes from `fd` until the program ends,
// then lets go of the keys still down on display `display`.
int run_key_guard(int fd, const char* display);

// The client (connection) that made a resource: its id less the bits the
// server leaves each client to number its resources with. The server
// hands every client the same mask and refuses ids outside a client's own
// range, so two windows with one base are one client's.
std::uint64_t client_of(Display* d, XID id);
// The process of the client that made a resource, as the X Resource
// extension names it; none without the extension, or for a client it
// cannot name (one connected over the network).
std::optional<std::int32_t> pid_of_client(Display* d, XID id);
// The first value of a 32-bit property of a window (a window id, a
// cardinal); none when the window lacks it.
std::optional<unsigned long> window_property(Display* d, Window w, const char* name, Atom type);

// Logs X errors instead of ending the process (installed once).
void install_error_handler();

// The wake-up pipe and task queue of a thread that owns an X connection:
// other threads hand it work and wait for the result.
class ConnectionThread {
public:
    ConnectionThread();
    ~ConnectionThread();
    ConnectionThread(const ConnectionThread&) = delete;
    ConnectionThread& operator=(const ConnectionThread&) = delete;

    // Called on the owning thread when it starts.
    void set_owner() { owner_ = std::this_thread::get_id(); }
    bool on_owner() const { return std::this_thread::get_id() == owner_; }
    void wake();
    // Waits until a connection has input, wake() was called, or the time
    // passed; false when a connection is broken.
    bool wait(std::initializer_list<Display*> displays, int timeout_ms);

    // Runs fn on the owner (at once when called there) and returns its result.
    template <class R>
    R run(std::function<R()> fn) {
        if (on_owner()) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        {
            std::lock_guard lk(mu_);
            tasks_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        }
        wake();
        return future.get();
    }
    // On the owner: runs what was handed over.
    void run_tasks();

private:
    std::thread::id owner_;
    int wake_r_ = -1, wake_w_ = -1;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace platform::input::x11
