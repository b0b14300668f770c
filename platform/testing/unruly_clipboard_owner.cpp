/*
 * Claims the clipboard on X11 or Wayland, then answers pastes in one of four difficult ways: not
 * at all, only in part, a byte at a time, or with a huge body. start() picks the display server
 * and hands back an owner that already holds the selection; serve_for() must then be called again
 * and again, since its loop takes in requests and sends the bytes that have come due.
 * ServedClipboardOwner does that calling on its own thread. The huge body on Wayland is written
 * apart from the loop, by a detached thread.
 */
#include "platform/testing/unruly_clipboard_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client.h"
// Last: Xlib's macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/testing/x11_selection_reply.h"

namespace platform::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;
// Both owners offer this list, as atoms on X11 and as MIME types on Wayland. The bytes sent are
// the same whichever type is asked for.
const char* const kTypes[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};

// Waits for `fd` to be readable up to `d`.
void wait_readable(int fd, std::chrono::milliseconds d) {
    // poll() takes a negative timeout as "forever", so a deadline just passed is raised to 0. The
    // result is dropped because callers look again after data, timeout or signal alike.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<long>(d.count(), 0)));
}

// Sends text by the INCR protocol whatever its length: first a property holding the size, then one
// piece each time the requestor deletes the property, then an empty piece as the end. It owns the
// display it is given and closes it.
class X11Owner final : public UnrulyClipboardOwner {
public:
    X11Owner(Display* d, Unruly how, std::string text, const char* selection)
        : d_(d), how_(how), text_(std::move(text)) {
        // Never mapped; it exists to own the selection and receive its events.
        w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d_, selection, False);
        targets_ = XInternAtom(d_, "TARGETS", False);
        incr_ = XInternAtom(d_, "INCR", False);
        for (auto* t : kTypes) types_.push_back(XInternAtom(d_, t, False));
        // The server may turn this down without an error, which is why start() checks owns()
        // afterwards.
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        XSync(d_, False);
    }
    ~X11Owner() override { XCloseDisplay(d_); }
    bool owns() { return XGetSelectionOwner(d_, clipboard_) == w_; }
    bool lost() const override { return lost_; }

    void serve_for(std::chrono::milliseconds d) override {
        const auto end = Clock::now() + d;
        while (Clock::now() < end) {
            // Xlib's queue is emptied before the wait below, because events already read into it
            // would not make the socket readable again.
            while (XPending(d_)) {
                XEvent e;
                XNextEvent(d_, &e);
                // Our own property writes come back as PropertyNotify too, with a new value; a
                // deletion is what asks for the next piece.
                if (e.type == SelectionRequest) request(e.xselectionrequest);
                else if (e.type == SelectionClear) lost_ = true;
                else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) deleted(e.xproperty);
            }
            // A trickle's next byte once its time has come.
            for (auto& [key, t] : transfers_)
                if (t.due && Clock::now() >= *t.due) {
                    // Cleared before sending, so the next byte waits until the requestor has
                    // deleted this one and deleted() sets a new time.
                    t.due.reset();
                    send_next(t);
                }
            // Finished transfers are erased here because send_next() marks them while the map is
            // being walked.
            std::erase_if(transfers_, [](const auto& kv) { return kv.second.done; });
            wait_readable(ConnectionNumber(d_), std::min<std::chrono::milliseconds>(
                                                   std::chrono::milliseconds(20),
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())));
        }
    }

private:
    // One INCR transfer under way. The map's key is window and property, so one requestor can have
    // several at once.
    struct Transfer {
        Window requestor;
        Atom property, type;
        std::size_t sent = 0, size = 0;
        // Set while a trickled byte waits for its time; empty when it is the requestor's turn to
        // delete the property.
        std::optional<Clock::time_point> due;
        bool done = false;
    };

    void request(const XSelectionRequestEvent& q) {
        if (how_ == Unruly::silent) return;
        XSelectionEvent a = selection_reply(q);
        // Older requestors may leave the property as None; by convention the target atom then
        // names it.
        const Atom property = q.property == None ? q.target : q.property;
        if (q.target == targets_) {
            std::vector<Atom> list{targets_};
            list.insert(list.end(), types_.begin(), types_.end());
            // Xlib takes format 32 data as an array of long, which has the size of Atom, on 64-bit
            // machines too.
            XChangeProperty(d_, q.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
            a.property = property;
        } else if (std::find(types_.begin(), types_.end(), q.target) != types_.end()) {
            // TARGETS is still answered in this mode, so the requestor sees text on offer and then
            // waits for it.
            if (how_ == Unruly::stalls) return;  // never answered
            Transfer t{q.requestor, property, q.target, 0, 0, std::nullopt, false};
            t.size = how_ == Unruly::huge ? kUnrulyHugeBytes : text_.size();
            // The deletions that drive the transfer happen on the requestor's window. They must be
            // selected before the reply goes out, or the first could be missed and no piece would
            // ever be sent.
            XSelectInput(d_, q.requestor, PropertyChangeMask);
            long size = static_cast<long>(t.size);
            XChangeProperty(d_, q.requestor, property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
            // Assigned rather than inserted, so a repeated request for the same window and
            // property starts again from byte 0.
            transfers_[{q.requestor, property}] = t;
            a.property = property;
        }
        XSendEvent(d_, q.requestor, False, 0, reinterpret_cast<XEvent*>(&a));
        XFlush(d_);
    }

    // The first deletion is of the INCR marker, later ones of the pieces. Trickling "ab": marker
    // deleted, wait, "a"; deleted, wait, "b"; deleted, and as sent is now 2 of 2 the empty end
    // piece goes out without a wait.
    void deleted(const XPropertyEvent& ev) {
        auto it = transfers_.find({ev.window, ev.atom});
        if (it == transfers_.end()) return;
        if (how_ == Unruly::trickles && it->second.sent < it->second.size) it->second.due = Clock::now() + kUnrulyTrickle;
        else send_next(it->second);
    }

    // Reached by the huge and trickling modes. When sent equals size the chunk comes out empty,
    // which both tells the requestor that the text is over and marks the transfer done. Trickled
    // pieces are single bytes, so a multi-byte UTF-8 character is split.
    void send_next(Transfer& t) {
        std::string chunk;
        if (how_ == Unruly::huge) chunk.assign(std::min(kChunk, t.size - t.sent), 'x');
        else if (t.sent < t.size) chunk = text_.substr(t.sent, 1);
        XChangeProperty(d_, t.requestor, t.property, t.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
        XFlush(d_);
        t.done = chunk.empty();
        t.sent += chunk.size();
    }

    Display* d_;
    Unruly how_;
    std::string text_;
    Window w_ = 0;
    Atom clipboard_ = 0, targets_ = 0, incr_ = 0;
    std::vector<Atom> types_;
    std::map<std::pair<Window, Atom>, Transfer> transfers_;
    // Set when another client takes the selection and not reset; transfers already begun carry on.
    bool lost_ = false;
};

// Offers the text through the data control protocol, which needs no window or focus. connect()
// must succeed before serve_for() is called, as d_ is null until then. Each paste brings a
// descriptor to write to, and closing it is what tells the reader that the text is over.
class WaylandOwner final : public UnrulyClipboardOwner {
public:
    explicit WaylandOwner(Unruly how, std::string text) : how_(how), text_(std::move(text)) {}
    // Also runs after a connect() that failed partway, hence the null checks. The proxies go
    // before the connection they belong to.
    ~WaylandOwner() override {
        for (auto& t : open_) ::close(t.fd);
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
        if (seat_) wl_seat_destroy(seat_);
        if (d_) wl_display_disconnect(d_);
    }

    std::optional<std::string> connect() {
        d_ = wl_display_connect(nullptr);
        if (!d_) return "no Wayland display";
        auto* registry = wl_display_get_registry(d_);
        // Static because libwayland keeps the pointer, not a copy.
        static const wl_registry_listener listener = {
            .global =
                [](void* self, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
                    auto* o = static_cast<WaylandOwner*>(self);
                    if (std::strcmp(iface, wl_seat_interface.name) == 0 && !o->seat_)
                        o->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                    else if (std::strcmp(iface, zwlr_data_control_manager_v1_interface.name) == 0)
                        o->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                            wl_registry_bind(r, name, &zwlr_data_control_manager_v1_interface, 1));
                },
            .global_remove = [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry, &listener, this);
        // The globals are announced during this round trip; without it seat_ and manager_ would
        // still be null at the check.
        wl_display_roundtrip(d_);
        wl_registry_destroy(registry);
        if (!seat_ || !manager_) return "the compositor offers no seat or no data control";
        device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
        static const zwlr_data_control_source_v1_listener source_listener = {
            .send = [](void* self, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
                static_cast<WaylandOwner*>(self)->send(fd);
            },
            .cancelled = [](void* self, zwlr_data_control_source_v1*) { static_cast<WaylandOwner*>(self)->lost_ = true; },
        };
        zwlr_data_control_source_v1_add_listener(source_, &source_listener, this);
        // The protocol allows offers only before the source is set as the selection.
        for (auto* t : kTypes) zwlr_data_control_source_v1_offer(source_, t);
        zwlr_data_control_device_v1_set_selection(device_, source_);
        // Waits until the compositor has handled the selection, so a protocol error shows here.
        if (wl_display_roundtrip(d_) < 0) return "the compositor closed the connection";
        return std::nullopt;
    }

    bool lost() const override { return lost_; }

    void serve_for(std::chrono::milliseconds d) override {
        const auto end = Clock::now() + d;
        while (Clock::now() < end) {
            wl_display_flush(d_);
            wait_readable(wl_display_get_fd(d_), std::chrono::milliseconds(20));
            pollfd p{wl_display_get_fd(d_), POLLIN, 0};
            // wl_display_dispatch() would block with nothing to read, so readiness is asked again
            // without waiting. A failed dispatch is final for the connection and ends the call
            // early.
            if (::poll(&p, 1, 0) > 0 && wl_display_dispatch(d_) < 0) return;
            wl_display_dispatch_pending(d_);
            for (auto& t : open_)
                if (t.next && Clock::now() >= *t.next) {
                    // Empty text gives n = 0 and is closed without a byte. A failed write, as when
                    // the reader has gone, closes it as well.
                    const ssize_t n = t.sent < text_.size() ? ::write(t.fd, text_.data() + t.sent, 1) : 0;
                    if (n > 0) t.sent += 1;
                    if (n <= 0 || t.sent >= text_.size()) {
                        ::close(t.fd);
                        // Marks the entry for the erase below, since the vector must not shrink
                        // while it is walked.
                        t.fd = -1;
                    } else {
                        t.next = Clock::now() + kUnrulyTrickle;
                    }
                }
            std::erase_if(open_, [](const Open& t) { return t.fd < 0; });
        }
    }

private:
    struct Open {
        int fd;
        std::size_t sent = 0;
        // Empty for a descriptor that is held open and gets nothing more.
        std::optional<Clock::time_point> next;
    };

    void send(int fd) {
        switch (how_) {
            // Kept open on purpose: closing it would read as an empty clipboard, not as silence.
            case Unruly::silent: open_.push_back({fd, 0, std::nullopt}); break;
            case Unruly::stalls: {
                // "hello" arrives as "hell" and then nothing. Shorter text arrives whole, but the
                // reader still sees no end of file.
                const std::size_t n = std::min<std::size_t>(4, text_.size());
                (void)!::write(fd, text_.data(), n);
                open_.push_back({fd, n, std::nullopt});
                break;
            }
            case Unruly::trickles: open_.push_back({fd, 0, Clock::now() + kUnrulyTrickle}); break;
            case Unruly::huge:
                // As fast as it is read, on a thread of its own; a reader that
                // went away ends it.
                std::thread([fd] {
                    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                    // The descriptor was made blocking above so that a full pipe makes write()
                    // wait; otherwise EAGAIN would look like a reader that left. The thread uses
                    // nothing of the owner, so it can outlive it.
                    const std::string chunk(kChunk, 'x');
                    for (std::size_t sent = 0; sent < kUnrulyHugeBytes;) {
                        const ssize_t n = ::write(fd, chunk.data(), std::min(chunk.size(), kUnrulyHugeBytes - sent));
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    ::close(fd);
                }).detach();
                break;
        }
    }

    Unruly how_;
    std::string text_;
    wl_display* d_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    std::vector<Open> open_;
    bool lost_ = false;
};

}  // namespace

const char* name_of(Unruly how) {
    switch (how) {
        case Unruly::stalls: return "stalls";
        case Unruly::trickles: return "trickles";
        case Unruly::huge: return "huge";
        case Unruly::silent: return "silent";
    }
    return "?";
}

std::optional<Unruly> unruly_of(const std::string& name) {
    // Goes through name_of() so that the spellings live in one place; a new mode has to be added
    // to this list as well.
    for (auto how : {Unruly::stalls, Unruly::trickles, Unruly::huge, Unruly::silent})
        if (name == name_of(how)) return how;
    return std::nullopt;
}

std::expected<std::unique_ptr<UnrulyClipboardOwner>, std::string> UnrulyClipboardOwner::start(Unruly how, Server server,
                                                                                              std::string text) {
    // A reader that goes away mid-transfer is no reason to end.
    ::signal(SIGPIPE, SIG_IGN);
    if (server == Server::wayland) {
        auto owner = std::make_unique<WaylandOwner>(how, std::move(text));
        if (auto why = owner->connect()) return std::unexpected(*why);
        return owner;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::unexpected(std::string("no X display"));
    auto owner =
        std::make_unique<X11Owner>(d, how, std::move(text), server == Server::x11_primary ? "PRIMARY" : "CLIPBOARD");
    // Returning here destroys the owner, which closes the display.
    if (!owner->owns()) return std::unexpected(std::string("the X server did not give it the clipboard"));
    return owner;
}

// The thread uses owner_ and stop_ at once, so both must be declared before thread_. Short slices
// let it notice stop_ soon.
ServedClipboardOwner::ServedClipboardOwner(std::unique_ptr<UnrulyClipboardOwner> owner)
    : owner_(std::move(owner)), thread_([this] {
          while (!stop_) owner_->serve_for(std::chrono::milliseconds(20));
      }) {}

// Joins before the members go, as the thread is still using owner_.
ServedClipboardOwner::~ServedClipboardOwner() {
    stop_ = true;
    thread_.join();
}

}  // namespace platform::testing
