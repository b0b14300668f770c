/*
 * Opens X connections, translates between X key codes, evdev codes and virtual key codes, and
 * keeps a record of the keys this program holds down through XTest. note_own_key updates that
 * record and sends the same change down a pipe to the guard process that start_key_guard spawned;
 * run_key_guard reads such changes and, once the pipe closes, releases what was still held. KeyMap
 * has to be loaded before its lookups mean anything, and loaded again when the mapping changes.
 * ConnectionThread waits on several connections and a wake pipe at once. The held keys and the
 * guard's pipe are shared between threads under own_mu.
 */
#include "x11_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/log.h"
#include "platform/input/desktop.h"
#include "platform/input/x11_opening.h"
#include "platform/system/process.h"

namespace platform::input::x11 {
namespace {

constexpr const char* kTarget = "orvik_app_lib::platform::x11";

// One row pairs an evdev code with a virtual key code, and the table is searched in both
// directions. Zero is a real virtual code (evdev 30 gives 0x00), so a failed lookup must be
// nullopt and not 0.
struct EvdevEntry {
    unsigned evdev;
    std::uint16_t code;
};

// evdev codes (linux/input-event-codes.h) and the virtual key codes they stand for.
constexpr EvdevEntry kEvdevTable[] = {
    // letters
    {30, 0x00}, {48, 0x0B}, {46, 0x08}, {32, 0x02}, {18, 0x0E}, {33, 0x03}, {34, 0x05}, {35, 0x04},
    {23, 0x22}, {36, 0x26}, {37, 0x28}, {38, 0x25}, {50, 0x2E}, {49, 0x2D}, {24, 0x1F}, {25, 0x23},
    {16, 0x0C}, {19, 0x0F}, {31, 0x01}, {20, 0x11}, {22, 0x20}, {47, 0x09}, {17, 0x0D}, {45, 0x07},
    {21, 0x10}, {44, 0x06},
    // digits 1..9, 0
    {2, 0x12}, {3, 0x13}, {4, 0x14}, {5, 0x15}, {6, 0x17}, {7, 0x16}, {8, 0x1A}, {9, 0x1C}, {10, 0x19},
    {11, 0x1D},
    // punctuation and editing
    {12, 0x1B}, {13, 0x18}, {14, 0x33}, {15, 0x30}, {26, 0x21}, {27, 0x1E}, {28, 0x24}, {39, 0x29},
    {40, 0x27}, {41, 0x32}, {43, 0x2A}, {51, 0x2B}, {52, 0x2F}, {53, 0x2C}, {57, 0x31}, {1, 0x35},
    {86, 0x0A},
    // F1..F12, F13..F20
    {59, 0x7A}, {60, 0x78}, {61, 0x63}, {62, 0x76}, {63, 0x60}, {64, 0x61}, {65, 0x62}, {66, 0x64},
    {67, 0x65}, {68, 0x6D}, {87, 0x67}, {88, 0x6F}, {183, 0x69}, {184, 0x6B}, {185, 0x71}, {186, 0x6A},
    {187, 0x40}, {188, 0x4F}, {189, 0x50}, {190, 0x5A},
    // keypad
    {82, 0x52}, {79, 0x53}, {80, 0x54}, {81, 0x55}, {75, 0x56}, {76, 0x57}, {77, 0x58}, {71, 0x59},
    {72, 0x5B}, {73, 0x5C}, {83, 0x41}, {55, 0x43}, {78, 0x45}, {98, 0x4B}, {96, 0x4C}, {74, 0x4E},
    {117, 0x51}, {121, 0x5F},
    // navigation
    {102, 0x73}, {103, 0x7E}, {104, 0x74}, {105, 0x7B}, {106, 0x7C}, {107, 0x77}, {108, 0x7D},
    {109, 0x79}, {110, 0x72}, {111, 0x75},
    // Japanese keys, the menu key
    {124, 0x5D}, {89, 0x5E}, {94, 0x66}, {92, 0x68}, {127, 0x6E},
    // modifiers
    {42, key_code::kLeftShift}, {54, key_code::kRightShift}, {29, key_code::kLeftControl},
    {97, key_code::kRightControl}, {56, key_code::kLeftOption}, {100, key_code::kRightOption},
    {125, key_code::kLeftCommand}, {126, key_code::kRightCommand}, {58, key_code::kCapsLock},
};

// KeyMap::load asks this about a key's first keysym before it tries the evdev table, so a remapped
// modifier follows the layout and not its position. AltGr, which layouts report as
// ISO_Level3_Shift or Mode_switch, counts as the right Option key.
std::optional<std::uint16_t> modifier_of_keysym(KeySym sym) {
    switch (sym) {
        case XK_Shift_L: return key_code::kLeftShift;
        case XK_Shift_R: return key_code::kRightShift;
        case XK_Control_L: return key_code::kLeftControl;
        case XK_Control_R: return key_code::kRightControl;
        case XK_Alt_L:
        case XK_Meta_L: return key_code::kLeftOption;
        case XK_Alt_R:
        case XK_Meta_R:
        case XK_ISO_Level3_Shift:
        case XK_Mode_switch: return key_code::kRightOption;
        case XK_Super_L:
        case XK_Hyper_L: return key_code::kLeftCommand;
        case XK_Super_R:
        case XK_Hyper_R: return key_code::kRightCommand;
        case XK_Caps_Lock: return key_code::kCapsLock;
        default: return std::nullopt;
    }
}

std::mutex& error_mu() {
    static std::mutex m;
    return m;
}

// Xlib's default handler ends the process on a protocol error; this one logs and returns, so the
// failed request simply has no effect. It must not send requests itself, which Xlib forbids inside
// an error handler. A lost connection goes to Xlib's separate I/O error handler, not here.
int log_x_error(Display* d, XErrorEvent* e) {
    char text[160] = {};
    XGetErrorText(d, e->error_code, text, sizeof text);
    log::warn(kTarget, "X error {} ({}) on request {}.{}", static_cast<int>(e->error_code), text,
              static_cast<int>(e->request_code), static_cast<int>(e->minor_code));
    return 0;
}

}  // namespace

// The handler is global to the process, not tied to a connection, so one installation covers
// connections opened later too.
void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::lock_guard lk(error_mu());
        XSetErrorHandler(&log_x_error);
    });
}

namespace {

std::mutex& runner_mu() {
    static std::mutex mu;
    return mu;
}

X11OpenRunner& runner() {
    static X11OpenRunner r;
    return r;
}

// A connection opened on the main loop's thread for a caller that may have
// stopped waiting: one it no longer takes is closed there.
struct OpenedElsewhere {
    std::mutex mu;
    bool done = false;
    bool abandoned = false;
    Display* display = nullptr;
};

// Opens the display through the installed runner if there is one, otherwise on the calling thread.
// A null result from a runner that did run is final: the open is not tried a second time here.
Display* open_named(const std::string& name) {
    X11OpenRunner run;
    {
        // The runner is copied out so that it is called without runner_mu held;
        // set_x11_open_runner can then replace it while an open is under way.
        std::lock_guard lk(runner_mu());
        run = runner();
    }
    if (run) {
        auto slot = std::make_shared<OpenedElsewhere>();
        // The lambda can run after this function has returned, so it shares ownership of the slot
        // and has its own copy of the name.
        const bool ran = run([slot, name] {
            Display* d = XOpenDisplay(name.c_str());
            std::lock_guard lk(slot->mu);
            if (slot->abandoned) {
                if (d) XCloseDisplay(d);
                return;
            }
            slot->display = d;
            slot->done = true;
        });
        // Under the slot's mutex either the opened display is taken here or the slot is marked
        // abandoned, never both. If the runner gave up but the lambda had finished by then, its
        // display is still used; if the lambda comes later, it sees the mark and closes what it
        // opened.
        std::lock_guard lk(slot->mu);
        if (ran || slot->done) return slot->display;
        slot->abandoned = true;
    }
    return XOpenDisplay(name.c_str());
}

}  // namespace

std::expected<DisplayPtr, std::string> open_display() {
    install_error_handler();
    const char* name = std::getenv("DISPLAY");
    // An empty DISPLAY is refused like an unset one.
    if (!name || !*name) return std::unexpected(std::string("no X display (DISPLAY is not set)"));
    Display* d = open_named(name);
    if (!d) return std::unexpected("cannot open X display '" + std::string(name) + "'");
    return DisplayPtr(d);
}

// Gives the major opcode that marks XInput events, or nullopt unless the server speaks at least
// 2.1. XIQueryVersion overwrites major and minor with what the server supports: one that answers
// 2.0 leaves minor at 0 and is turned down.
std::optional<int> xinput_opcode(Display* d) {
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) return std::nullopt;
    int major = 2, minor = 1;
    if (XIQueryVersion(d, &major, &minor) != Success) return std::nullopt;
    if (major < 2 || (major == 2 && minor < 1)) return std::nullopt;
    return opcode;
}

bool has_xtest(Display* d) {
    int ev = 0, err = 0, major = 0, minor = 0;
    return XTestQueryExtension(d, &ev, &err, &major, &minor) != 0;
}

// Lists the ids of either the XTest keyboards or the other ones. Master keyboards are skipped,
// since they merge the state of the slaves attached to them. An XTest keyboard is known by having
// the property at all; its value is not read.
std::vector<int> keyboard_devices(Display* d, bool synthetic) {
    std::vector<int> out;
    const Atom xtest = XInternAtom(d, "XTEST Device", False);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d, XIAllDevices, &n);
    if (!info) return out;
    for (int i = 0; i < n; ++i) {
        if (info[i].use != XISlaveKeyboard) continue;
        int count = 0;
        Atom* props = XIListProperties(d, info[i].deviceid, &count);
        bool is_xtest = false;
        for (int p = 0; p < count; ++p) is_xtest |= props[p] == xtest;
        if (props) XFree(props);
        if (is_xtest == synthetic) out.push_back(info[i].deviceid);
    }
    XIFreeDeviceInfo(info);
    return out;
}

// Reads which keys one device holds down, as a bit per key code. It gives nullopt if the device
// can't be opened or queried, or has no key class, which differs from a keyboard with no key down.
std::optional<KeyBits> device_keys(Display* d, int device_id) {
    XDevice* dev = XOpenDevice(d, static_cast<XID>(device_id));
    if (!dev) return std::nullopt;
    std::optional<KeyBits> out;
    if (XDeviceState* state = XQueryDeviceState(d, dev)) {
        auto* c = state->data;
        for (int i = 0; i < state->num_classes; ++i) {
            if (c->c_class == KeyClass) {
                const auto* keys = reinterpret_cast<const XKeyState*>(c);
                KeyBits bits{};
                std::memcpy(bits.data(), keys->keys, bits.size());
                out = bits;
            }
            // The classes are packed records of differing sizes, so the step is the record's own
            // length and not the size of XInputClass.
            c = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(c) + c->length);
        }
        XFreeDeviceState(state);
    }
    XCloseDevice(d, dev);
    return out;
}

namespace {
// Guards the held keys, the guard's pipe and its display name together, so the guard is told of
// changes in the order in which they are recorded.
std::mutex own_mu;
// Keyed by display string, so connections opened to the same display share one record.
std::map<std::string, KeyBits>& own_by_display() {
    static std::map<std::string, KeyBits> held;
    return held;
}
// The guard's socket and the display it guards (under own_mu).
int guard_fd = -1;
std::string guard_display;
}  // namespace

void note_own_key(Display* d, unsigned x_keycode, bool down) {
    if (x_keycode >= 256) return;
    std::lock_guard lk(own_mu);
    auto& bits = own_by_display()[DisplayString(d)];
    // One bit per key code, eight to a byte: key code 50 is bit 2 (0x04) of byte 6.
    const auto bit = static_cast<unsigned char>(1u << (x_keycode % 8));
    if (down) bits[x_keycode / 8] |= bit;
    else bits[x_keycode / 8] &= static_cast<unsigned char>(~bit);
    // The guard serves a single display; keys on another one are recorded here but not sent to it.
    if (guard_fd >= 0 && guard_display == DisplayString(d)) {
        const unsigned char note[2] = {static_cast<unsigned char>(x_keycode), static_cast<unsigned char>(down)};
        // The program ignores SIGPIPE: a guard gone is an error here.
        if (::write(guard_fd, note, sizeof note) != sizeof note) {
            log::warn(kTarget, "The key guard is gone: {}", std::strerror(errno));
            ::close(guard_fd);
            // With the descriptor at -1 later calls skip the pipe, so the failure is logged once
            // and the record in this process goes on working.
            guard_fd = -1;
        }
    }
}

// Releases the keys in `which` that an XTest keyboard really reports as down, and returns how many
// releases were sent. Because of that check `which` may name too many keys: release_held passes
// all of them. The release goes to the XTest device itself, so a key held on a physical keyboard
// is not touched.
int release_synthetic_keys(Display* d, const KeyBits& which) {
    int released = 0;
    for (int id : keyboard_devices(d, true)) {
        auto keys = device_keys(d, id);
        if (!keys) continue;
        XDevice* dev = XOpenDevice(d, static_cast<XID>(id));
        if (!dev) continue;
        for (unsigned kc = 8; kc < 256; ++kc)
            if (key_down(which, kc) && key_down(*keys, kc) &&
                XTestFakeDeviceKeyEvent(d, dev, kc, False, nullptr, 0, CurrentTime))
                ++released;
        XCloseDevice(d, dev);
    }
    // Waits until the server has handled the releases, so a caller may close the connection right
    // after.
    XSync(d, False);
    return released;
}

void start_key_guard(Display* d) {
    std::lock_guard lk(own_mu);
    static bool tried = false;
    // The flag is set before anything can fail, so the guard is tried once per process, for the
    // display of the first call.
    if (std::exchange(tried, true)) return;
    auto exe = platform::system::current_executable();
    if (!exe) return;
    const auto path = exe->parent_path() / "vokra-key-guard";
    if (::access(path.c_str(), X_OK) != 0) return;
    platform::system::SpawnRequest r;
    r.program = path.string();
    r.args = {DisplayString(d)};
    r.stdin_mode = platform::system::Stdio::Pipe;
    // A group of its own: a signal to the program's group leaves it.
    r.new_process_group = true;
    auto child = platform::system::process_spawner().spawn(r);
    if (!child) {
        log::warn(kTarget, "The key guard could not be started: {}", child.error().message());
        return;
    }
    // The descriptor is taken over from the child object and stays open as long as the process
    // lives; its closing at exit is what tells the guard to act.
    guard_fd = (*child)->take_stdin().release();
    guard_display = DisplayString(d);
    log::debug(kTarget, "The key guard runs (pid {})", (*child)->pid());
    // Neither reaped nor killed as the program ends: it ends once the program has.
    static platform::system::Child* const guard = child->release();
    (void)guard;
}

// Follows the two-byte notes (key code, down or up) until the pipe ends, then releases the keys
// whose last note said down. It returns 1 only if the display can't be opened for that.
int run_key_guard(int fd, const char* display) {
    KeyBits held{};
    unsigned char note[2];
    std::size_t have = 0;
    for (;;) {
        const ssize_t r = ::read(fd, note + have, sizeof note - have);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // A read may bring one byte of a note; it is kept and the next read fills in the rest.
        // Half a note at the end of the pipe is dropped.
        have += static_cast<std::size_t>(r);
        if (have < sizeof note) continue;
        have = 0;
        const auto bit = static_cast<unsigned char>(1u << (note[0] % 8));
        if (note[1]) held[note[0] / 8] |= bit;
        else held[note[0] / 8] &= static_cast<unsigned char>(~bit);
    }
    // After an orderly end nothing is held, and the display isn't opened at all.
    if (held == KeyBits{}) return 0;
    Display* d = XOpenDisplay(display);
    if (!d) return 1;
    release_synthetic_keys(d, held);
    XCloseDisplay(d);
    return 0;
}

KeyBits own_keys(Display* d) {
    std::lock_guard lk(own_mu);
    auto it = own_by_display().find(DisplayString(d));
    return it == own_by_display().end() ? KeyBits{} : it->second;
}

// The server gives each client a range of ids, told apart by the bits outside resource_id_mask.
// With a mask of 0x1FFFFF, id 0x2400007 gives 0x2400000, the same as any other resource of that
// client.
std::uint64_t client_of(Display* d, XID id) {
    const xcb_setup_t* setup = xcb_get_setup(XGetXCBConnection(d));
    return static_cast<std::uint64_t>(id & ~static_cast<XID>(setup->resource_id_mask));
}

// Asks the X-Resource extension which process owns the client that made `id`. The result is
// nullopt if the extension is lacking, the query fails or the server knows no process id.
std::optional<std::int32_t> pid_of_client(Display* d, XID id) {
    int event = 0, error = 0;
    if (!XResQueryExtension(d, &event, &error)) return std::nullopt;
    XResClientIdSpec asked{id, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &asked, &count, &values) != Success) return std::nullopt;
    std::optional<std::int32_t> pid;
    for (long i = 0; i < count && !pid; ++i)
        if (const pid_t p = XResGetClientPid(&values[i]); p > 0) pid = static_cast<std::int32_t>(p);
    XResClientIdsDestroy(count, values);
    return pid;
}

std::optional<unsigned long> window_property(Display* d, Window w, const char* name, Atom type) {
    Atom got = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, type, &got, &format, &n, &after, &data) ==
            Success &&
        data) {
        // Xlib hands out format 32 data as an array of long, even where long has 64 bits, hence
        // the cast to unsigned long and not to a 32-bit type.
        if (format == 32 && n == 1) out = *reinterpret_cast<unsigned long*>(data);
        XFree(data);
    }
    return out;
}

std::optional<std::uint16_t> key_code_from_evdev(unsigned evdev) {
    for (const auto& e : kEvdevTable)
        if (e.evdev == evdev) return e.code;
    return std::nullopt;
}

std::optional<unsigned> evdev_from_key_code(std::uint16_t code) {
    for (const auto& e : kEvdevTable)
        if (e.code == code) return e.evdev;
    return std::nullopt;
}

// Rebuilds the whole table from the server. -1 stands for a key without a virtual code. If the
// keysyms can't be read, keys still get their codes from their evdev positions.
void KeyMap::load(Display* d) {
    to_code_.fill(-1);
    mask_of_x_.fill(0);
    num_lock_mask_ = 0;
    int min_kc = 8, max_kc = 255;
    XDisplayKeycodes(d, &min_kc, &max_kc);
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min_kc), max_kc - min_kc + 1, &per);
    for (int kc = min_kc; kc <= max_kc && kc < 256; ++kc) {
        const KeySym first = syms && per > 0 ? syms[(kc - min_kc) * per] : NoSymbol;
        // The modifier keysym wins over the position: where Caps Lock is remapped to Control_L,
        // evdev 58 gets kLeftControl and not kCapsLock.
        if (auto m = modifier_of_keysym(first)) to_code_[kc] = *m;
        else if (kc >= static_cast<int>(kEvdevOffset))
            if (auto c = key_code_from_evdev(static_cast<unsigned>(kc) - kEvdevOffset)) to_code_[kc] = *c;
        if (syms && per > 0)
            for (int i = 0; i < per; ++i)
                if (syms[(kc - min_kc) * per + i] == XK_Num_Lock) mask_of_x_[kc] |= 0x10000;  // marker
    }
    if (syms) XFree(syms);
    if (XModifierKeymap* mm = XGetModifierMapping(d)) {
        for (int mod = 0; mod < 8; ++mod)
            for (int i = 0; i < mm->max_keypermod; ++i) {
                // The map has eight rows of max_keypermod key codes, with zero for an unused slot.
                // A Num Lock key in row 4 (Mod2) adds 1 << 4 = 0x10 to num_lock_mask_, found by
                // the marker set above.
                const KeyCode kc = mm->modifiermap[mod * mm->max_keypermod + i];
                if (!kc) continue;
                if (mask_of_x_[kc] & 0x10000) num_lock_mask_ |= 1u << mod;
                mask_of_x_[kc] |= 1u << mod;
            }
        XFreeModifiermap(mm);
    }
    // Takes the Num Lock marker off again, leaving the eight modifier bits that X uses.
    for (auto& m : mask_of_x_) m &= 0xFF;
}

// Returns true if the event was a mapping change and has been dealt with. Xlib's own cached keymap
// is refreshed as well, as its lookups would otherwise go on with the old one.
bool KeyMap::follow(Display* d, XEvent& e) {
    if (e.type != MappingNotify) return false;
    XRefreshKeyboardMapping(&e.xmapping);
    load(d);
    return true;
}

std::optional<std::uint16_t> KeyMap::key_code(unsigned x_keycode) const {
    if (x_keycode >= 256 || to_code_[x_keycode] < 0) return std::nullopt;
    return static_cast<std::uint16_t>(to_code_[x_keycode]);
}

// Several keys can share a virtual code, for instance after a modifier remap. They come in
// ascending order, and an unmapped code gives an empty list.
std::vector<unsigned> KeyMap::x_keycodes(std::uint16_t code) const {
    std::vector<unsigned> out;
    for (unsigned kc = 0; kc < 256; ++kc)
        if (to_code_[kc] == code) out.push_back(kc);
    return out;
}

unsigned KeyMap::modifier_mask(std::uint16_t code) const {
    unsigned mask = 0;
    for (unsigned kc : x_keycodes(code)) mask |= mask_of_x_[kc];
    return mask;
}

// Returns 0 or the X error code, such as BadAccess (10) when another client already grabs the
// combination. The checked XCB request delivers the error here, at the cost of a round trip,
// instead of passing it to the Xlib handler. With sync_keyboard, keyboard events freeze when the
// grab activates, until the client allows them on.
int grab_key_checked(Display* d, unsigned x_keycode, unsigned modifiers, bool sync_keyboard) {
    xcb_connection_t* c = XGetXCBConnection(d);
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(d));
    auto cookie = xcb_grab_key_checked(c, 0, root, static_cast<std::uint16_t>(modifiers),
                                       static_cast<xcb_keycode_t>(x_keycode), XCB_GRAB_MODE_ASYNC,
                                       sync_keyboard ? XCB_GRAB_MODE_SYNC : XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* err = xcb_request_check(c, cookie);
    if (!err) return 0;
    const int code = err->error_code;
    std::free(err);
    return code;
}

void ungrab_key(Display* d, unsigned x_keycode, unsigned modifiers) {
    xcb_connection_t* c = XGetXCBConnection(d);
    xcb_ungrab_key(c, static_cast<xcb_keycode_t>(x_keycode), static_cast<xcb_window_t>(DefaultRootWindow(d)),
                   static_cast<std::uint16_t>(modifiers));
    // Nothing waits for a reply here, so without the flush the request could sit in the buffer and
    // the key stay grabbed.
    xcb_flush(c);
}

// A grab matches the modifier state exactly, so a shortcut has to be grabbed once per lock state.
// With Num Lock on 0x10 this gives 0, 0x02, 0x10 and 0x12; without a Num Lock modifier just the
// first two.
std::vector<unsigned> lock_variants(const KeyMap& map) {
    const unsigned num = map.num_lock_mask();
    std::vector<unsigned> v{0, LockMask};
    if (num && num != LockMask) {
        v.push_back(num);
        v.push_back(num | LockMask);
    }
    return v;
}

ConnectionThread::ConnectionThread() {
    int fds[2];
    // Both ends are non-blocking: wake() must not stall on a full pipe, and the draining loop in
    // wait() stops when the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wake_r_ = fds[0];
        wake_w_ = fds[1];
    }
}

ConnectionThread::~ConnectionThread() {
    if (wake_r_ >= 0) ::close(wake_r_);
    if (wake_w_ >= 0) ::close(wake_w_);
}

void ConnectionThread::wake() {
    if (wake_w_ >= 0) {
        const char c = 1;
        (void)!::write(wake_w_, &c, 1);
    }
}

// Returns false only when polling fails or a connection has an error or hangs up. True does not
// promise an event: a timeout, a wake or an interrupted poll gives it too, so the caller has to
// check.
bool ConnectionThread::wait(std::initializer_list<Display*> displays, int timeout_ms) {
    // Xlib may already have read events into its own queue, where poll on the socket would not see
    // them. XPending also flushes requests still waiting to be sent.
    for (Display* d : displays)
        if (XPending(d)) return true;
    std::vector<pollfd> fds;
    for (Display* d : displays) fds.push_back({ConnectionNumber(d), POLLIN, 0});
    fds.push_back({wake_r_, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) return false;
    if (fds.back().revents & POLLIN) {
        char buf[64];
        while (::read(wake_r_, buf, sizeof buf) > 0) {
        }
    }
    for (size_t i = 0; i + 1 < fds.size(); ++i)
        if (fds[i].revents & (POLLERR | POLLHUP)) return false;
    return true;
}

// The queue is swapped out under the lock and run without it, so a task may itself use mu_; tasks
// queued meanwhile wait for the next call.
void ConnectionThread::run_tasks() {
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lk(mu_);
        tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
}

}  // namespace platform::input::x11

namespace platform::input {

// An empty runner makes later opens happen on the calling thread; one already under way keeps the
// copy it took.
void set_x11_open_runner(X11OpenRunner r) {
    std::lock_guard lk(x11::runner_mu());
    x11::runner() = std::move(r);
}

}  // namespace platform::input
