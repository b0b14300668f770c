/*
 * Asks the compositor which window has the focus and turns the answer into a FocusedApp of names
 * and process ids. sway_focused_app connects to the socket, writes one tree request and reads a
 * fixed header followed by a JSON body; every wait along the way counts against a single deadline.
 * focused_app_of_tree then parses that body without any I/O, finds the focused leaf and collects
 * its names. Failures are not reported as errors: the caller gets an empty FocusedApp.
 */
#include "sway_focus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../focused_app.h"

namespace platform::input::wayland {

namespace {

// Six separate characters with no terminating NUL, so this must be copied and compared by length,
// never as a C string.
constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kGetTree = 4;
// 64 << 20 is 67,108,864 bytes. The length comes from the peer, so it is held to this before a
// buffer of that size is allocated.
constexpr std::uint32_t kLongestAnswer = 64u << 20;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Waits for `events` on the socket until the deadline; false on time-out.
bool ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions of a millisecond: with 0.9 ms left the count is 0 and the wait ends
    // as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // An error or hang-up on the socket also makes poll return a positive count, so true means
    // "try the call now", and the send or recv that follows finds the failure.
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

bool send_all(int fd, const char* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n) {
        if (!ready(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the whole process.
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, char* data, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    while (n) {
        if (!ready(fd, POLLIN, deadline)) return false;
        const ssize_t r = ::recv(fd, data, n, 0);
        // Zero means the peer closed the stream while bytes were still owed, so a short answer
        // fails rather than passing as complete.
        if (r <= 0) return false;
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The focused leaf below `node`, if any.
const nlohmann::json* focused_leaf(const nlohmann::json& node) {
    if (!node.is_object()) return nullptr;
    // A focused node with neither key is not taken as a window; the search goes on into its
    // children, tiled ones before floating ones.
    if (node.value("focused", false) && (node.contains("pid") || node.contains("app_id"))) return &node;
    for (const char* list : {"nodes", "floating_nodes"})
        if (auto it = node.find(list); it != node.end() && it->is_array())
            for (const auto& child : *it)
                if (const auto* found = focused_leaf(child)) return found;
    return nullptr;
}

}  // namespace

FocusedApp focused_app_of_tree(const std::string& tree_json) {
    FocusedApp out;
    // With exceptions off, malformed text gives a discarded value, which is not an object, so
    // focused_leaf returns null for it.
    const auto tree = nlohmann::json::parse(tree_json, nullptr, false);
    const auto* leaf = focused_leaf(tree);
    if (!leaf) return out;
    const auto text = [&](const nlohmann::json& j, const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    add_name(out, text(*leaf, "app_id"));
    if (auto props = leaf->find("window_properties"); props != leaf->end() && props->is_object()) {
        add_name(out, text(*props, "instance"));
        add_name(out, text(*props, "class"));
    }
    // An XWayland window's reads of the clipboard come from XWayland, not
    // from its own process: it is named, its process is not.
    const bool xwayland = text(*leaf, "shell") == "xwayland";
    if (auto pid = leaf->find("pid"); pid != leaf->end() && pid->is_number_integer()) {
        const auto p = pid->get<std::int64_t>();
        // Checked while still 64 bits wide, since narrowing first could turn a large number into
        // some other process's id.
        if (p > 0 && p <= INT32_MAX) {
            if (auto name = program_name(static_cast<std::int32_t>(p))) add_name(out, *name);
            if (!xwayland) add_pid(out, static_cast<std::int32_t>(p));
        }
    }
    return out;
}

FocusedApp sway_focused_app(std::chrono::milliseconds bound) {
    const char* path = std::getenv("SWAYSOCK");
    if (!path || !*path) return {};
    sockaddr_un addr{};
    // A path exactly as long as sun_path is refused too, because strcpy also writes the NUL.
    if (std::strlen(path) >= sizeof addr.sun_path) return {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path);
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return {};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS || !ready(s.fd, POLLOUT, deadline)) return {};
        int err = 0;
        socklen_t len = sizeof err;
        // A socket becomes writable when a pending connect fails as well as when it succeeds;
        // SO_ERROR tells the two apart.
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return {};
    }
    char header[14];
    std::memcpy(header, kMagic, 6);
    // The header is 6 + 4 + 4 = 14 bytes: magic, body length, message type, with the integers in
    // the machine's own byte order. The length is 0 because the request has no body.
    const std::uint32_t length = 0, type = kGetTree;
    std::memcpy(header + 6, &length, 4);
    std::memcpy(header + 10, &type, 4);
    if (!send_all(s.fd, header, sizeof header, deadline)) return {};
    char reply[14];
    if (!read_all(s.fd, reply, sizeof reply, deadline) || std::memcmp(reply, kMagic, 6) != 0) return {};
    std::uint32_t size = 0, kind = 0;
    std::memcpy(&size, reply + 6, 4);
    std::memcpy(&kind, reply + 10, 4);
    if (kind != kGetTree || size > kLongestAnswer) return {};
    std::string tree(size, '\0');
    if (!read_all(s.fd, tree.data(), tree.size(), deadline)) return {};
    return focused_app_of_tree(tree);
}

}  // namespace platform::input::wayland
