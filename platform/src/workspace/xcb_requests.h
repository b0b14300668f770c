#pragma once
// One XCB connection to $DISPLAY whose requests are each sent, then their
// reply waited for within a bound (an unanswered one is discarded), for the
// workspace's X11 queries. Not thread-safe: its users lock around it.
#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::workspace::xcb {

class Requests {
public:
    // `retry`: the least time between two tries to connect.
    explicit Requests(std::chrono::milliseconds retry = std::chrono::seconds(1)) : retry_(retry) {}
    Requests(const Requests&) = delete;
    Requests& operator=(const Requests&) = delete;
    ~Requests() { drop(); }

    // Connects on first use, and again once the last try is `retry` old
    // when that one failed or the connection broke since (the names asked
    // for then are asked anew): false meanwhile and without a display.
    bool connect() {
        if (c_ && !xcb_connection_has_error(c_)) return true;
        drop();
        const auto now = std::chrono::steady_clock::now();
        if (tried_ && now - last_try_ < retry_) return false;
        tried_ = true;
        last_try_ = now;
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return false;
        int screen = 0;
        c_ = xcb_connect(display, &screen);
        if (xcb_connection_has_error(c_)) {
            drop();
            return false;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            drop();
            return false;
        }
        root_ = it.data->root;
        return true;
    }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }

    // The atom of `name` (0: the server did not answer within the bound).
    // A name once answered is kept; one not answered is asked again at the
    // next call, so a server busy for a moment costs that call only.
    xcb_atom_t atom(const char* name, std::chrono::milliseconds bound = std::chrono::milliseconds(500)) {
        for (const auto& [n, a] : atoms_)
            if (n == name) return a;
        auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name);
        auto* r = wait<xcb_intern_atom_reply_t>(cookie.sequence, bound);
        if (!r) return 0;
        const xcb_atom_t a = r->atom;
        std::free(r);
        atoms_.emplace_back(name, a);
        return a;
    }

    // The reply of `sequence` within the bound; none (and the reply
    // discarded) when it does not come in time, or comes as an error.
    template <class Reply>
    Reply* wait(unsigned sequence, std::chrono::milliseconds bound) {
        using Clock = std::chrono::steady_clock;
        xcb_flush(c_);
        const auto end = Clock::now() + bound;
        while (true) {
            void* reply = nullptr;
            xcb_generic_error_t* err = nullptr;
            if (xcb_poll_for_reply(c_, sequence, &reply, &err)) {
                if (err) {
                    std::free(err);
                    std::free(reply);
                    return nullptr;
                }
                return static_cast<Reply*>(reply);
            }
            if (xcb_connection_has_error(c_)) return nullptr;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) {
                xcb_discard_reply(c_, sequence);
                return nullptr;
            }
            pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    std::optional<std::vector<uint32_t>> property_words(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type,
                                                        std::chrono::milliseconds bound) {
        if (!prop) return std::nullopt;
        const auto cookie = xcb_get_property(c_, 0, w, prop, type, 0, 64);
        auto* r = wait<xcb_get_property_reply_t>(cookie.sequence, bound);
        if (!r) return std::nullopt;
        std::optional<std::vector<uint32_t>> out;
        if (r->format == 32 && r->type == type) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r));
            out.emplace(v, v + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return out;
    }

    // The process of the client that made a resource, as the X Resource
    // extension names it (QueryClientIds with the local client pid spec);
    // none without the extension, or for a client it cannot name (one
    // connected over the network).
    std::optional<uint32_t> client_pid(uint32_t resource, std::chrono::milliseconds bound) {
        static xcb_extension_t xres{"X-Resource", 0};
        const auto* ext = xcb_get_extension_data(c_, &xres);
        if (!ext || !ext->present) return std::nullopt;
        constexpr uint8_t kQueryClientIds = 4;
        constexpr uint32_t kPidMask = 1u << 1;
        struct {
            uint8_t major, minor;
            uint16_t length;
            uint32_t specs, client, mask;
        } request{0, 0, 0, 1, resource, kPidMask};
        iovec parts[3]{};
        parts[2] = {&request, sizeof request};
        xcb_protocol_request_t how{1, &xres, kQueryClientIds, 0};
        const unsigned seq = xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &how);
        auto* r = wait<xcb_generic_reply_t>(seq, bound);
        if (!r) return std::nullopt;
        // After the reply's 32 bytes: the number of ids, then each id's
        // spec (client, mask), its length in bytes and its values.
        const auto* words = reinterpret_cast<const uint32_t*>(r);
        const uint32_t count = words[2], end = 8 + r->length;
        std::optional<uint32_t> pid;
        for (uint32_t i = 0, at = 8; i < count && at + 3 <= end; ++i) {
            const uint32_t mask = words[at + 1], values = words[at + 2] / 4;
            if (mask == kPidMask && values == 1 && at + 4 <= end) pid = words[at + 3];
            at += 3 + values;
        }
        std::free(r);
        return pid;
    }

private:
    void drop() {
        if (c_) xcb_disconnect(c_);
        c_ = nullptr;
        root_ = 0;
        atoms_.clear();
    }

    std::chrono::milliseconds retry_;
    std::chrono::steady_clock::time_point last_try_{};
    xcb_connection_t* c_ = nullptr;
    bool tried_ = false;
    xcb_window_t root_ = 0;
    std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

}  // namespace platform::workspace::xcb
