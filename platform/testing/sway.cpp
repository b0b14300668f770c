/*
 * Runs a private sway without a screen, types into it through a virtual keyboard, and starts small
 * client programs whose input can be read back. HeadlessSway starts the compositor in its own
 * folder, waits for its sockets and its output, and afterwards asks it about windows by running
 * swaymsg. WaylandKeyboard connects to the Wayland socket and sends key events, which go to the
 * window that has the focus. The field classes start a program and wait until it is ready for
 * keys; from then on they talk to it through files in their folder and through signals.
 * Destructors end the child processes.
 */
#include "platform/testing/sway.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pwd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/session_bus.h"
#include "platform/testing/spawn.h"
#include "virtual-keyboard-unstable-v1-client.h"
// Last: Xlib's macros.
#include <X11/Xlib.h>

namespace platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The uid and gid sway runs as under root.
constexpr uid_t kNobody = 65534;

// No value means the file could not be opened; an empty file gives an empty string. clipboard()
// needs that difference to tell an empty answer from none yet.
std::optional<std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Asks with SIGTERM, waits up to 3 seconds, then kills. The guard at the top matters because
// kill() takes 0 and negative numbers as process groups, or as every process. Setting -1 at the
// end makes a second call do nothing.
void end_child(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!reap_within(pid, 3s)) {
        ::kill(pid, SIGKILL);
        reap_within(pid, 3s);
    }
    pid = -1;
}

// The focused window's pid in sway's tree.
std::optional<pid_t> focused_pid(const nlohmann::json& node) {
    // A focused node without a pid, such as an empty workspace, is not a window and does not
    // count.
    if (node.value("focused", false) && node.contains("pid")) return node["pid"].get<pid_t>();
    for (const char* kind : {"nodes", "floating_nodes"})
        if (node.contains(kind))
            for (const auto& child : node[kind])
                if (auto p = focused_pid(child)) return p;
    return std::nullopt;
}

// Depth first, tiled windows before floating ones, and the first match wins. A window whose name
// is still null is passed over, so no value can also mean that it has no title yet.
std::optional<std::string> window_title(const nlohmann::json& node, pid_t pid) {
    if (node.contains("pid") && node["pid"].is_number() && node["pid"].get<pid_t>() == pid && node.contains("name") &&
        node["name"].is_string())
        return node["name"].get<std::string>();
    for (const char* kind : {"nodes", "floating_nodes"})
        if (node.contains(kind))
            for (const auto& child : node[kind])
                if (auto t = window_title(child, pid)) return t;
    return std::nullopt;
}

std::optional<std::string> focused_title(const nlohmann::json& node) {
    if (node.value("focused", false) && node.contains("pid") && node.contains("name") && node["name"].is_string())
        return node["name"].get<std::string>();
    for (const char* kind : {"nodes", "floating_nodes"})
        if (node.contains(kind))
            for (const auto& child : node[kind])
                if (auto t = focused_title(child)) return t;
    return std::nullopt;
}

// Unlike window_title, goes on after a match, so a process with two titled windows gives two
// entries.
void collect_titles(const nlohmann::json& node, pid_t pid, std::vector<std::string>& out) {
    if (node.contains("pid") && node["pid"].is_number() && node["pid"].get<pid_t>() == pid && node.contains("name") &&
        node["name"].is_string())
        out.push_back(node["name"].get<std::string>());
    for (const char* kind : {"nodes", "floating_nodes"})
        if (node.contains(kind))
            for (const auto& child : node[kind]) collect_titles(child, pid, out);
}

// One entry for each window, not for each process: the same pid appears twice if it has two
// windows.
void collect_pids(const nlohmann::json& node, std::vector<pid_t>& out) {
    if (node.contains("pid") && node["pid"].is_number()) out.push_back(node["pid"].get<pid_t>());
    for (const char* kind : {"nodes", "floating_nodes"})
        if (node.contains(kind))
            for (const auto& child : node[kind]) collect_pids(child, out);
}

}  // namespace

namespace {

// Lets this process's user into an X server that admits its own user only
// (XWayland started by sway as nobody): a child of sway's user adds this
// user to the server's access list.
bool admit_this_user(const std::string& display) {
    const uid_t me = ::geteuid();
    if (me != 0) return true;  // sway runs as this user
    // The change of user cannot be undone, so it happens in a child and this process stays root.
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its group any more.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) ::_exit(2);
        Display* d = XOpenDisplay(display.c_str());
        if (!d) ::_exit(3);
        // Looks up the user id read before the fork, not the child's new one, so the name is that
        // of the user to be let in.
        const passwd* pw = ::getpwuid(me);
        std::string user = pw ? pw->pw_name : "root";
        char type[] = "localuser";
        // Both lengths leave out the closing zero: 9 for "localuser" and 4 for "root".
        XServerInterpretedAddress si{static_cast<int>(sizeof type - 1), static_cast<int>(user.size()), type, user.data()};
        XHostAddress host{FamilyServerInterpreted, static_cast<int>(sizeof si), reinterpret_cast<char*>(&si)};
        XAddHost(d, &host);
        // XAddHost only queues a request. The sync waits until the server has handled it, so the
        // parent sees success only after the access list has changed.
        XSync(d, False);
        XCloseDisplay(d);
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Never reports failure by throwing on its own account: it leaves a text in error_ and returns
// early. The steps build on each other: folders and config, the process, its two sockets, its
// output, and XWayland last if asked for.
HeadlessSway::HeadlessSway(SwayOptions options) {
    const fs::path run = root_.path() / "run";
    const fs::path config = root_.path() / "config";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const bool root = ::geteuid() == 0;
    // Under root, sway runs as nobody and has to create its sockets in this folder, which is open
    // to its owner only.
    if (root && ::chown(run.c_str(), kNobody, kNobody) != 0) {
        error_ = "cannot hand the runtime folder to nobody";
        return;
    }
    {
        // The inner block closes the file, so the text is on disk before sway starts. The modes
        // set below let sway read it when it runs as another user.
        std::ofstream c(config);
        // "force" starts XWayland right away instead of at the first X client; otherwise
        // start_xwayland() would wait for log lines that do not come.
        c << (options.xwayland ? "xwayland force\n" : "xwayland disable\n")
          << "default_border none\n"
             "focus_follows_mouse no\n";
    }
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(config.c_str(), 0644);
    // XWayland's socket folder, as the system makes it: a sway of another
    // user that made it would leave it closed to everyone else.
    if (options.xwayland && !fs::exists("/tmp/.X11-unix")) {
        fs::create_directories("/tmp/.X11-unix");
        ::chmod("/tmp/.X11-unix", 01777);
    }
    // The headless backend needs no screen, and the pixman renderer draws in software, so no GPU
    // is needed either.
    EnvChanges env = {{"WLR_BACKENDS", "headless"},
                      {"WLR_LIBINPUT_NO_DEVICES", "1"},
                      {"WLR_RENDERER", "pixman"},
                      {"XDG_RUNTIME_DIR", run.string()},
                      {"WAYLAND_DISPLAY", std::nullopt},
                      {"DISPLAY", std::nullopt},
                      {"SWAYSOCK", std::nullopt},
                      {"HOME", root_.path().string()}};
    std::vector<std::string> argv;
    std::string exe = "sway";
    if (root) {
        exe = "setpriv";
        // setpriv replaces itself with sway, so the pid from the spawn is sway's own and can be
        // signalled and waited for. The numbers are the same as kNobody.
        argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sway"};
    } else {
        argv = {"sway"};
    }
    // -d turns on debug output; the log is searched by start_xwayland() and quoted in the error
    // texts.
    for (const char* a : {"-c", config.c_str(), "-d"}) argv.emplace_back(a);
    auto s = spawn_child(exe, argv, env, {}, root_.path() / "sway.log");
    if (s.pid < 0) {
        error_ = "sway could not be started (is it installed?): " + s.error;
        return;
    }
    pid_ = s.pid;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && (socket_.empty() || ipc_.empty())) {
        int status = 0;
        // This wait has already reaped the process, so pid_ is reset to keep stop() from
        // signalling a number that may since belong to another process.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "sway ended at start: " + log();
            return;
        }
        std::error_code ec;
        for (fs::directory_iterator it(run, ec), e; !ec && it != e; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // Sway puts a lock file beside its socket: "wayland-1" is taken, "wayland-1.lock" is
            // not.
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && it->is_socket()) socket_ = it->path().string();
            if (name.starts_with("sway-ipc.") && it->is_socket()) ipc_ = it->path().string();
        }
        std::this_thread::sleep_for(20ms);
    }
    if (socket_.empty() || ipc_.empty()) {
        error_ = "sway made no socket: " + log();
        stop();
        return;
    }
    // Its output exists once the IPC answers.
    const auto ready = std::chrono::steady_clock::now() + 20s;
    // This wait has its own 20 seconds, as do the ones for the sockets and for XWayland, so a slow
    // start can take about a minute before it fails.
    while (std::chrono::steady_clock::now() < ready) {
        auto out = swaymsg({"-t", "get_outputs"});
        // Headless outputs are named like "HEADLESS-1".
        if (out && out->find("HEADLESS") != std::string::npos) {
            // start_xwayland() has set error_ by then, so only sway is left to end.
            if (options.xwayland && !start_xwayland()) stop();
            return;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = "sway has no output: " + log();
    stop();
}

// XWayland's display, once it is ready, from sway's log.
bool HeadlessSway::start_xwayland() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
        const std::string text = log();
        const auto at = text.find("Starting Xwayland on ");
        // The ready line is searched for from the start line onwards, so the display's name is
        // complete in the log by the time it is cut out.
        if (at != std::string::npos && text.find("Xserver is ready", at) != std::string::npos) {
            // From "Starting Xwayland on :1" and a line break this cuts ":1". The ready text found
            // after it contains spaces, so an end is always found.
            const auto begin = at + std::string_view("Starting Xwayland on ").size();
            x_display_ = text.substr(begin, text.find_first_of(" \n", begin) - begin);
            if (!admit_this_user(x_display_)) {
                error_ = "XWayland on " + x_display_ + " does not let this user in";
                return false;
            }
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    error_ = "XWayland did not start (is xwayland installed?): " + log();
    return false;
}

HeadlessSway::~HeadlessSway() { stop(); }

// Can be called more than once, as happens when the constructor gives up and the destructor
// follows. error_ stays for the caller to read.
void HeadlessSway::stop() {
    end_child(pid_);
    socket_.clear();
}

// WAYLAND_DISPLAY is the socket's full path, not just its name, so clients find it even with
// another XDG_RUNTIME_DIR. DISPLAY has a value only when XWayland is up.
std::map<std::string, std::optional<std::string>> HeadlessSway::env() const {
    std::optional<std::string> x;
    if (!x_display_.empty()) x = x_display_;
    // No session bus of its own: a program given one gets it after these.
    return {{"WAYLAND_DISPLAY", socket_}, {"XDG_SESSION_TYPE", "wayland"}, {"SWAYSOCK", ipc_}, {"DISPLAY", x},
            {"DBUS_SESSION_BUS_ADDRESS", kNoSessionBus}};
}

std::vector<pid_t> HeadlessSway::window_pids() const {
    std::vector<pid_t> out;
    if (auto tree = swaymsg({"-t", "get_tree"})) {
        // The last argument turns exceptions off: text that is not JSON gives a discarded value,
        // and the list stays empty.
        auto j = nlohmann::json::parse(*tree, nullptr, false);
        if (!j.is_discarded()) collect_pids(j, out);
    }
    return out;
}

std::optional<pid_t> HeadlessSway::focused_pid() const {
    auto tree = swaymsg({"-t", "get_tree"});
    if (!tree) return std::nullopt;
    auto j = nlohmann::json::parse(*tree, nullptr, false);
    // The full name is needed, since inside the class focused_pid means this member and hides the
    // free function.
    return j.is_discarded() ? std::nullopt : platform::testing::focused_pid(j);
}

std::optional<std::string> HeadlessSway::window_title(pid_t pid) const {
    auto tree = swaymsg({"-t", "get_tree"});
    if (!tree) return std::nullopt;
    auto j = nlohmann::json::parse(*tree, nullptr, false);
    return j.is_discarded() ? std::nullopt : platform::testing::window_title(j, pid);
}

std::vector<std::string> HeadlessSway::window_titles(pid_t pid) const {
    std::vector<std::string> out;
    auto tree = swaymsg({"-t", "get_tree"});
    if (!tree) return out;
    auto j = nlohmann::json::parse(*tree, nullptr, false);
    if (!j.is_discarded()) collect_titles(j, pid, out);
    return out;
}

std::optional<std::string> HeadlessSway::focused_title() const {
    auto tree = swaymsg({"-t", "get_tree"});
    if (!tree) return std::nullopt;
    auto j = nlohmann::json::parse(*tree, nullptr, false);
    return j.is_discarded() ? std::nullopt : platform::testing::focused_title(j);
}

std::string HeadlessSway::log() const { return read_all(root_.path() / "sway.log").value_or(""); }

// Blocks until swaymsg has ended. No value stands for a failed start, a non-zero exit or an output
// that cannot be read, so callers cannot tell these apart.
std::optional<std::string> HeadlessSway::swaymsg(const std::vector<std::string>& args) const {
    // The thread's id is in the name, so calls from two threads do not write over each other's
    // output.
    const fs::path out = root_.path() / ("swaymsg-" + std::to_string(::gettid()) + ".out");
    std::vector<std::string> argv = {"swaymsg", "-s", ipc_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto s = spawn_child("swaymsg", argv, {}, out, {});
    if (s.pid < 0) return std::nullopt;
    int status = 0;
    if (::waitpid(s.pid, &status, 0) != s.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return read_all(out);
}

// The user's keyboard.
struct WaylandKeyboard::Impl {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
    // A made-up clock for the key events: it goes up by one with each event, so the timestamps
    // keep their order.
    std::uint32_t time = 1;
    // Each pointer is tested because start() can fail halfway and leave the later ones null. What
    // was made from the connection goes before the connection itself.
    ~Impl() {
        if (state) xkb_state_unref(state);
        if (keymap) xkb_keymap_unref(keymap);
        if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (seat) wl_seat_destroy(seat);
        if (registry) wl_registry_destroy(registry);
        if (display) {
            // Sends the destroy requests and waits until the compositor has handled them, before
            // the connection closes.
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
    }
};

// Every early return drops k, and with it whatever Impl holds by then. The order is fixed: globals
// first, then the keymap, then the keyboard made from both.
std::expected<std::unique_ptr<WaylandKeyboard>, std::string> WaylandKeyboard::start(const std::string& socket,
                                                                                    const std::string& layout,
                                                                                    const std::string& variant) {
    std::unique_ptr<WaylandKeyboard> k(new WaylandKeyboard());
    k->impl_ = std::make_unique<Impl>();
    Impl& i = *k->impl_;
    i.display = wl_display_connect(socket.c_str());
    if (!i.display) return std::unexpected("cannot connect to " + socket);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
                auto* i = static_cast<Impl*>(data);
                // Keeps the first seat offered and ignores later ones.
                if (std::string_view(iface) == wl_seat_interface.name && !i->seat)
                    i->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                if (std::string_view(iface) == zwp_virtual_keyboard_manager_v1_interface.name)
                    i->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                        wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    i.registry = wl_display_get_registry(i.display);
    wl_registry_add_listener(i.registry, &listener, &i);
    // The compositor announces its globals before it answers the round trip, so seat and manager
    // are both set here if it has them.
    wl_display_roundtrip(i.display);
    if (!i.seat || !i.manager) return std::unexpected(std::string("the compositor offers no virtual keyboard"));
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    xkb_rule_names names{};
    names.layout = layout.c_str();
    names.variant = variant.empty() ? nullptr : variant.c_str();
    xkb_keymap* km = ctx ? xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char* text = km ? xkb_keymap_get_as_string(km, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    // Stored before any check, so the destructor releases it even when a later step fails. The
    // keymap keeps the context alive, which is why ctx can be dropped below.
    i.keymap = km;
    if (km) i.state = xkb_state_new(km);
    if (ctx) xkb_context_unref(ctx);
    // Null if any step above failed, so this one test covers the context, the keymap and its text.
    if (!text) return std::unexpected("no keymap for the layout " + layout);
    const std::string map(text);
    std::free(text);
    const int fd = ::memfd_create("keymap", MFD_CLOEXEC);
    // The closing zero is written too and counted in the size that is sent, hence the + 1 in both
    // places.
    if (fd < 0 || ::write(fd, map.c_str(), map.size() + 1) != static_cast<ssize_t>(map.size() + 1))
        return std::unexpected(std::string("cannot write the keymap"));
    i.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(i.manager, i.seat);
    // The keymap has to be sent before the first key, or the compositor answers with a protocol
    // error. The client library duplicates the descriptor as it queues the request, so this one
    // can be closed straight after.
    zwp_virtual_keyboard_v1_keymap(i.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(map.size() + 1));
    ::close(fd);
    // A refusal arrives as a protocol error on the connection, and the round trip brings it to
    // light here.
    if (wl_display_roundtrip(i.display) < 0) return std::unexpected(std::string("the compositor refused the keyboard"));
    return k;
}

WaylandKeyboard::~WaylandKeyboard() = default;

// Takes a Linux input code, such as 30 for the A key. True means the compositor has handled both
// events, not that the focused program has reacted yet. Modifiers are left as they are; chord() is
// the one that tracks them.
bool WaylandKeyboard::tap(unsigned evdev) {
    Impl& i = *impl_;
    zwp_virtual_keyboard_v1_key(i.keyboard, i.time++, evdev, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(i.keyboard, i.time++, evdev, WL_KEYBOARD_KEY_STATE_RELEASED);
    return wl_display_roundtrip(i.display) >= 0;
}

// Presses in the given order and releases in reverse. {29, 46}, Ctrl and C, gives 29 down, 46
// down, 46 up, 29 up, so Ctrl is held for the whole of C.
bool WaylandKeyboard::chord(const std::vector<unsigned>& evdev) {
    Impl& i = *impl_;
    const auto key = [&](unsigned code, bool down) {
        zwp_virtual_keyboard_v1_key(i.keyboard, i.time++, code, down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        if (!i.state) return;
        // XKB's key codes are the evdev ones plus 8, so 29 becomes 37.
        xkb_state_update_key(i.state, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        // The protocol leaves the modifiers to the client: without this request, a held Ctrl would
        // not count as Ctrl for the next key. It follows each key, so the state is in place before
        // the next press.
        zwp_virtual_keyboard_v1_modifiers(i.keyboard, xkb_state_serialize_mods(i.state, XKB_STATE_MODS_DEPRESSED),
                                          xkb_state_serialize_mods(i.state, XKB_STATE_MODS_LATCHED),
                                          xkb_state_serialize_mods(i.state, XKB_STATE_MODS_LOCKED),
                                          xkb_state_serialize_layout(i.state, XKB_STATE_LAYOUT_EFFECTIVE));
    };
    for (const unsigned code : evdev) key(code, true);
    for (auto it = evdev.rbegin(); it != evdev.rend(); ++it) key(*it, false);
    return wl_display_roundtrip(i.display) >= 0;
}

WaylandField::~WaylandField() { end_child(pid_); }

std::string WaylandField::text() const { return read_all(out_).value_or(""); }

// Looks for want anywhere in the text, not for an exact match, so an empty want succeeds at once.
// The text is read at least once even with a bound of zero.
bool WaylandField::wait_for_text(const std::string& want, std::chrono::milliseconds bound) const {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (text().find(want) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads the file beside the text file, one key per line; a missing file gives an empty list.
std::vector<std::string> WaylandField::keys() const {
    std::vector<std::string> out;
    std::istringstream in(read_all(out_.string() + ".keys").value_or(""));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

namespace {

// Waits until sway gives the focus to `pid`'s window.
bool wait_focused(const HeadlessSway& sway, pid_t pid, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (auto tree = sway.swaymsg({"-t", "get_tree"})) {
            auto j = nlohmann::json::parse(*tree, nullptr, false);
            if (!j.is_discarded() && focused_pid(j) == pid) return true;
        }
        int status = 0;
        // A process that has ended can never take the focus, so this gives up before the bound.
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

bool WaylandTextField::copy(const std::string& text) const {
    {
        // The temporary stream is closed at the end of the statement, so the whole text is in the
        // file before the signal goes out.
        std::ofstream(out_.string() + ".copy", std::ios::binary) << text;
    }
    if (::kill(pid_, SIGUSR1) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + 10s;
    // No sleep is needed, since clipboard() does the waiting. One attempt can last 5 seconds and
    // the bound is checked only between attempts, so the whole can take about 15 seconds rather
    // than 10.
    while (clipboard() != text)
        if (std::chrono::steady_clock::now() > end) return false;
    return true;
}

std::optional<std::string> WaylandTextField::clipboard() const {
    const fs::path answer = out_.string() + ".clipboard";
    std::error_code ec;
    // The old answer goes first, so that a file found below can only come from this request.
    fs::remove(answer, ec);
    if (::kill(pid_, SIGUSR2) != 0) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto text = read_all(answer)) return text;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

bool WaylandField::focus(const HeadlessSway& sway) const {
    // For pid 4242 the command is "[pid=4242] focus", which picks the window by its process. The
    // wait that follows confirms that the focus really moved.
    if (!sway.swaymsg({"[pid=" + std::to_string(pid_) + "]", "focus"})) return false;
    return wait_focused(sway, pid_, 10s);
}

std::expected<std::unique_ptr<WaylandTextField>, std::string> WaylandTextField::start(const HeadlessSway& sway,
                                                                                      const std::string& exe) {
    return launch(sway.env(), exe, &sway);
}

std::expected<std::unique_ptr<WaylandTextField>, std::string> WaylandTextField::start(
    const std::map<std::string, std::optional<std::string>>& session, const std::string& exe) {
    return launch(session, exe, nullptr);
}

// With sway given, the window's focus is checked in its tree first; without it there is no tree to
// ask, and only the program's own "ready" counts.
std::expected<std::unique_ptr<WaylandTextField>, std::string> WaylandTextField::launch(
    const std::map<std::string, std::optional<std::string>>& session, const std::string& exe, const HeadlessSway* sway) {
    std::unique_ptr<WaylandTextField> f(new WaylandTextField());
    f->out_ = f->dir_.path() / "text";
    EnvChanges env(session.begin(), session.end());
    env["GDK_BACKEND"] = "wayland";
    env["NO_AT_BRIDGE"] = "1";
    // A bare WAYLAND_DISPLAY would be looked up in this private folder, where there is no socket,
    // so the session has to give an absolute path, as HeadlessSway::env() does.
    env["XDG_RUNTIME_DIR"] = f->dir_.path().string();
    auto s = spawn_child(exe, {exe, f->out_.string()}, env, f->dir_.path() / "stdout", f->dir_.path() / "stderr");
    if (s.pid < 0) return std::unexpected(s.error);
    // From here on f owns the child, and each early return below ends it through the destructor.
    f->pid_ = s.pid;
    if (sway && !wait_focused(*sway, f->pid_, 30s))
        return std::unexpected("the text field did not take the focus: " +
                               read_all(f->dir_.path() / "stderr").value_or(""));
    // The entry has the keyboard's focus once GTK says so.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (read_all(f->dir_.path() / "stdout").value_or("").find("ready") == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return std::unexpected(std::string("the entry never had the focus"));
        std::this_thread::sleep_for(20ms);
    }
    return f;
}

std::expected<std::unique_ptr<FootField>, std::string> FootField::start(const HeadlessSway& sway) {
    std::unique_ptr<FootField> f(new FootField());
    f->out_ = f->dir_.path() / "text";
    const fs::path ready = f->dir_.path() / "ready";
    const auto vars = sway.env();
    EnvChanges env(vars.begin(), vars.end());
    env["XDG_RUNTIME_DIR"] = f->dir_.path().string();
    env["HOME"] = f->dir_.path().string();
    // Without echo and line mode, each byte reaches cat as it is typed instead of after Enter. The
    // ready file is made only once stty has succeeded, and cat then takes the shell's place and
    // writes to the file that text() reads.
    const std::string script = "stty -echo -icanon && : > '" + ready.string() + "' && exec cat > '" + f->out_.string() + "'";
    auto s = spawn_child("foot", {"foot", "--app-id", "vokra-test-foot", "sh", "-c", script}, env, {},
                         f->dir_.path() / "stderr");
    if (s.pid < 0) return std::unexpected(s.error);
    f->pid_ = s.pid;
    // The pid is foot's, which owns the window, not that of the shell inside it.
    if (!wait_focused(sway, f->pid_, 30s))
        return std::unexpected("foot did not take the focus: " + read_all(f->dir_.path() / "stderr").value_or(""));
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The focus alone is not enough: the window can have it before the shell has set up the
    // terminal.
    while (!fs::exists(ready)) {
        if (std::chrono::steady_clock::now() > end) return std::unexpected(std::string("foot's shell never ran"));
        std::this_thread::sleep_for(20ms);
    }
    return f;
}

}  // namespace platform::testing
