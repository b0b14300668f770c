/*
 * Plays an application window that takes typed and pasted text. After start() has mapped and
 * focused the window, one thread owns the X connection and runs the event loop, turning key
 * presses into text, paste chords and submit keys. A paste chord makes that same thread read
 * CLIPBOARD as the options say, so other events wait in the queue meanwhile. Results are gathered
 * under the mutex for the accessors, and wait_for_text() sleeps on the condition variable until
 * the text matches.
 */
#include "platform/testing/x11_paste_target.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/utf8.h"

namespace platform::testing {

struct X11PasteTarget::Impl {
    Options options;
    Display* d = nullptr;
    Window win = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    // Set by focus() on the caller's thread and taken by loop(), which keeps the X calls on one
    // thread.
    std::atomic<bool> want_focus{false};
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string text;
    std::vector<std::string> chords, submits;
    std::vector<std::chrono::steady_clock::time_point> reads;
    int xfixes_event = 0;
    // The clipboard's last change of owner (server time), and the chords' times after it.
    std::optional<Time> changed;
    // Grows in step with `chords`, one entry per chord; an entry is empty when no owner change had
    // been seen yet.
    std::vector<std::optional<long>> after_change;
    // Following the clipboard: when to ask the new owner for its types, and
    // whether its answer came.
    std::optional<std::chrono::steady_clock::time_point> ask_at;
    // `asked` is true between the request for TARGETS and its answer. `knows_owner` starts true,
    // so pastes work before the first owner change.
    bool asked = false, knows_owner = true;

    Atom atom(const char* n) { return XInternAtom(d, n, False); }

    // Reads one target of CLIPBOARD; none when refused or on time-out.
    std::optional<std::string> read_target(const char* target) {
        // Runs on the event thread and picks only SelectionNotify and PropertyNotify out of the
        // queue, so key presses and owner changes that arrive during a read are left for loop().
        const Atom prop = atom("PASTE_TARGET"), clip = atom("CLIPBOARD"), incr = atom("INCR");
        XConvertSelection(d, clip, atom(target), prop, win, CurrentTime);
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        XEvent e;
        for (;;) {
            if (XCheckTypedWindowEvent(d, win, SelectionNotify, &e)) break;
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        if (e.xselection.property == None) return std::nullopt;
        // Appends the property's bytes to `out` and returns its type. The True argument deletes
        // the property once it has been read whole, which in an INCR transfer is the signal for
        // the next chunk.
        auto get = [&](std::string& out) -> Atom {
            Atom type = None;
            int format = 0;
            unsigned long n = 0, after = 0;
            unsigned char* data = nullptr;
            XGetWindowProperty(d, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
            if (data) {
                if (format == 8) out.append(reinterpret_cast<char*>(data), n);
                XFree(data);
            }
            return type;
        };
        std::string out;
        // An INCR property announces a transfer in pieces and holds a size, not text. Its deletion
        // inside get() has already told the owner to begin.
        if (get(out) != incr) return out;
        out.clear();
        for (;;) {
            bool got = false;
            // The limit covers the whole transfer, not one chunk: 3 s plus 10 s, so 13 s after the
            // request.
            while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(10)) {
                // get() deletes the property, which raises PropertyNotify as well; the state check
                // skips those events and waits for new data.
                if (XCheckTypedWindowEvent(d, win, PropertyNotify, &e) && e.xproperty.atom == prop &&
                    e.xproperty.state == PropertyNewValue) {
                    got = true;
                    break;
                }
                pollfd p{ConnectionNumber(d), POLLIN, 0};
                ::poll(&p, 1, 5);
            }
            if (!got) return std::nullopt;
            std::string chunk;
            get(chunk);
            // A chunk of length zero is how the owner marks the end of an INCR transfer.
            if (chunk.empty()) return out;
            out += chunk;
        }
    }

    void paste(const char* chord, Time at) {
        {
            // The lock ends with this block, before the slow reads, so the accessors are not held
            // up for seconds by an owner that does not answer.
            std::lock_guard lk(mu);
            chords.push_back(chord);
            // Both times come from the server, so they compare directly: a change at 5000 and a
            // chord at 5012 give 12.
            after_change.push_back(changed ? std::optional<long>(static_cast<long>(at - *changed)) : std::nullopt);
            // Its Paste waits for the new owner's types.
            if (!knows_owner) return;
        }
        // The owner sees a request for the marker and nothing else; the answer is dropped and no
        // read time is recorded.
        if (options.reads == Reads::marker_only) {
            read_target("org.nspasteboard.TransientType");
            return;
        }
        const int n = options.reads == Reads::none ? 0 : options.reads == Reads::once ? 1 : 2;
        for (int i = 0; i < n; ++i) {
            std::this_thread::sleep_for(i > 0 ? options.between_reads : options.before_read);
            // When it asked: the owner hears the request after this.
            const auto asked = std::chrono::steady_clock::now();
            auto got = read_target("UTF8_STRING");
            std::lock_guard lk(mu);
            reads.push_back(asked);
            // Only the first read adds text; a second one is just timed. A failed read still
            // leaves its time and wakes the waiters.
            if (i == 0 && got) text += *got;
            cv.notify_all();
        }
    }

    void key(XKeyEvent& ev) {
        KeySym sym = NoSymbol;
        char buf[8];
        XLookupString(&ev, buf, sizeof buf, &sym, nullptr);
        if (sym == NoSymbol) {
            // Xlib's cached map can lag behind a key just bound; ask the server.
            int per = 0;
            if (KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(ev.keycode), 1, &per)) {
                // The server returns `per` keysyms for the one keycode: index 0 is the plain key,
                // index 1 the shifted one.
                sym = per > 0 ? syms[(ev.state & ShiftMask) && per > 1 ? 1 : 0] : NoSymbol;
                XFree(syms);
            }
        }
        const bool ctrl = ev.state & ControlMask, shift = ev.state & ShiftMask, super = ev.state & Mod4Mask;
        // Chords are recognised before the lock below is taken, since paste() locks the same mutex
        // itself. Shift or Caps Lock turns v into V, hence both keysyms.
        if (ctrl && (sym == XK_v || sym == XK_V)) return paste(shift ? "ctrl_shift_v" : "ctrl_v", ev.time);
        if (shift && sym == XK_Insert) return paste("shift_insert", ev.time);
        std::lock_guard lk(mu);
        if (sym == XK_Return || sym == XK_KP_Enter) {
            submits.push_back(ctrl ? "ctrl_enter" : super ? "cmd_enter" : "enter");
            if (!ctrl && !super) text += '\n';
        } else if (!ctrl && !super) {
            // Keysyms from 0x20 to 0xFF equal their Latin-1 code points. Those with top byte 0x01
            // carry the code point in the low 24 bits, so 0x010020AC in the next branch appends
            // U+20AC.
            if (sym >= 0x20 && sym <= 0xFF) platform::append_utf8(text, static_cast<char32_t>(sym));
            else if ((sym & 0xFF000000) == 0x01000000) platform::append_utf8(text, static_cast<char32_t>(sym & 0x00FFFFFF));
            else if (sym == XK_Tab) text += '\t';
            else if (sym == XK_Escape) text += '\x1b';
            else return;
        } else {
            return;
        }
        cv.notify_all();
    }

    // Notes when the clipboard changed hands. With asks_types_after set it also suspends pasting
    // until the new owner has answered for its types. A further change before that answer starts
    // the wait again and clears `asked`, so a late answer to the earlier request is ignored until
    // the new one goes out.
    void owner_changed(const XFixesSelectionNotifyEvent& ev) {
        std::lock_guard lk(mu);
        changed = ev.timestamp;
        if (!options.asks_types_after) return;
        knows_owner = false;
        asked = false;
        ask_at = std::chrono::steady_clock::now() + *options.asks_types_after;
    }

    void loop() {
        while (!stop.load()) {
            // exchange() clears the flag as it reads it, so several focus() calls before this pass
            // lead to one request.
            if (want_focus.exchange(false)) {
                XSetInputFocus(d, win, RevertToParent, CurrentTime);
                XFlush(d);
            }
            // Checked once per pass, and a pass may sleep 20 ms in poll(), so the request can go
            // out that much later than `ask_at`.
            if (ask_at && std::chrono::steady_clock::now() >= *ask_at) {
                ask_at.reset();
                asked = true;
                XConvertSelection(d, atom("CLIPBOARD"), atom("TARGETS"), atom("PASTE_TYPES"), win, CurrentTime);
                XFlush(d);
            }
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
                else if (e.type == KeyPress) key(e.xkey);
                else if (e.type == xfixes_event + XFixesSelectionNotify) owner_changed(reinterpret_cast<XFixesSelectionNotifyEvent&>(e));
                else if (e.type == SelectionNotify && asked && e.xselection.target == atom("TARGETS")) {
                    // Only the arrival of the answer counts: a refusal also lets pastes go ahead,
                    // and the type list is deleted unread.
                    asked = false;
                    XDeleteProperty(d, win, atom("PASTE_TYPES"));
                    std::lock_guard lk(mu);
                    knows_owner = true;
                }
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
    }
};

std::expected<std::unique_ptr<X11PasteTarget>, std::string> X11PasteTarget::start(Options options) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::unexpected(std::string("cannot open the X display"));
    std::unique_ptr<X11PasteTarget> t(new X11PasteTarget());
    t->impl_ = std::make_unique<Impl>();
    auto& i = *t->impl_;
    i.options = options;
    i.d = d;
    i.win = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 100, 0, 0, 0xFFFFFF);
    // The process behind the window, as toolkits name it.
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    // Xlib takes format 32 data as an array of long, whatever the size of long, which is why `pid`
    // is an unsigned long.
    XChangeProperty(d, i.win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    // Selected before the window is mapped, because the wait below needs MapNotify.
    // PropertyChangeMask brings the events that read_target() needs for INCR chunks.
    XSelectInput(d, i.win, KeyPressMask | KeyReleaseMask | StructureNotifyMask | PropertyChangeMask);
    int xfixes_error = 0;
    if (XFixesQueryExtension(d, &i.xfixes_event, &xfixes_error))
        XFixesSelectSelectionInput(d, i.win, XInternAtom(d, "CLIPBOARD", False), XFixesSetSelectionOwnerNotifyMask);
    XMapWindow(d, i.win);
    XEvent e;
    // Setting the focus on a window that is not yet viewable is an X error, so mapping has to
    // finish first. Events that come before MapNotify are dropped here.
    do XNextEvent(d, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d, i.win, RevertToParent, CurrentTime);
    XSync(d, False);
    i.thread = std::thread([&i] { i.loop(); });
    return t;
}

X11PasteTarget::~X11PasteTarget() {
    if (!impl_) return;
    impl_->stop.store(true);
    // The thread must be gone before the window and the connection it uses are destroyed.
    if (impl_->thread.joinable()) impl_->thread.join();
    XDestroyWindow(impl_->d, impl_->win);
    XCloseDisplay(impl_->d);
}

std::string X11PasteTarget::text() const {
    std::lock_guard lk(impl_->mu);
    return impl_->text;
}

// Compares the whole text, not a part of it, and returns true at once if it already matches; false
// means the time ran out.
bool X11PasteTarget::wait_for_text(const std::string& want, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->text == want; });
}

std::vector<std::string> X11PasteTarget::chords() const {
    std::lock_guard lk(impl_->mu);
    return impl_->chords;
}
std::vector<std::string> X11PasteTarget::submits() const {
    std::lock_guard lk(impl_->mu);
    return impl_->submits;
}
std::vector<std::chrono::steady_clock::time_point> X11PasteTarget::read_times() const {
    std::lock_guard lk(impl_->mu);
    return impl_->reads;
}
std::vector<std::optional<long>> X11PasteTarget::chords_after_change() const {
    std::lock_guard lk(impl_->mu);
    return impl_->after_change;
}
// Returns before the focus has moved; the loop makes the request on its next pass.
void X11PasteTarget::focus() { impl_->want_focus.store(true); }
// Needs no lock: `win` is set before the thread starts and does not change afterwards.
unsigned long X11PasteTarget::window() const { return impl_->win; }
// Leaves `changed` and the state of the type request alone, so a chord after clear() is still
// measured from the last owner change.
void X11PasteTarget::clear() {
    std::lock_guard lk(impl_->mu);
    impl_->text.clear();
    impl_->chords.clear();
    impl_->submits.clear();
    impl_->reads.clear();
    impl_->after_change.clear();
}

}  // namespace platform::testing
