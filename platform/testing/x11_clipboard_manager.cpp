/*
 * Watches the CLIPBOARD selection over its own X connection and records the text that its owners
 * serve, as a clipboard history tool would. start() asks XFixes for owner-change events and then
 * launches a thread, which alone uses the connection until the destructor has joined it. An owner
 * change leads to a read at once and, if the owner then stays for the `again` interval, to a
 * second read. texts() copies the list under the mutex, so it may be called while the thread runs.
 */
#include "platform/testing/x11_clipboard_manager.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::testing {

struct X11ClipboardManager::Impl {
    std::chrono::milliseconds again{};
    Display* d = nullptr;
    Window win = 0;
    int xfixes_event = 0;
    std::thread thread;
    std::atomic<bool> stop{false};
    mutable std::mutex mu;
    std::vector<std::string> texts;

    Atom atom(const char* n) { return XInternAtom(d, n, False); }

    // Waits up to `ms` for events, handing owner changes to `changed`.
    void pump(std::chrono::milliseconds ms, bool& changed) {
        // The body runs before the clock is checked, so even a zero wait drains the queue once.
        const auto end = std::chrono::steady_clock::now() + ms;
        do {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                // XFixes event numbers start at a base the server hands out, so the type is
                // compared with base plus offset.
                if (e.type == xfixes_event + XFixesSelectionNotify) changed = true;
            }
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 5);
        } while (std::chrono::steady_clock::now() < end && !stop.load());
    }

    std::optional<std::string> read_text() {
        const Atom prop = atom("MANAGER_COPY"), clip = atom("CLIPBOARD");
        // Removes what an earlier read may have left, so the property found later belongs to this
        // request.
        XDeleteProperty(d, win, prop);
        XConvertSelection(d, clip, atom("UTF8_STRING"), prop, win, CurrentTime);
        XFlush(d);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        XEvent e;
        // Takes only SelectionNotify out of the queue. An owner change that arrives meanwhile
        // stays queued for the next pump().
        while (!XCheckTypedWindowEvent(d, win, SelectionNotify, &e)) {
            if (std::chrono::steady_clock::now() > deadline || stop.load()) return std::nullopt;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 5);
        }
        // None means that the conversion was refused or that the selection has no owner.
        if (e.xselection.property == None) return std::nullopt;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(d, win, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data);
        std::string out;
        if (data) {
            if (format == 8) out.assign(reinterpret_cast<char*>(data), n);
            XFree(data);
        }
        return out;
    }

    void keep(std::optional<std::string> text) {
        if (!text) return;
        std::lock_guard lk(mu);
        texts.push_back(std::move(*text));
    }

    void loop() {
        while (!stop.load()) {
            bool changed = false;
            pump(std::chrono::milliseconds(20), changed);
            // pump() waits out its full time even after a change. With `again` at 100 ms and
            // changes at 0 and 40 ms, the reads fall at about 0, 100 and 200 ms: the second change
            // skips the first owner's repeat read and restarts the round.
            while (changed && !stop.load()) {
                changed = false;
                keep(read_text());
                pump(again, changed);
                if (!changed) keep(read_text());
            }
        }
    }
};

std::expected<std::unique_ptr<X11ClipboardManager>, std::string> X11ClipboardManager::start(
    std::chrono::milliseconds again) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::unexpected(std::string("cannot open the X display"));
    int event = 0, error = 0;
    if (!XFixesQueryExtension(d, &event, &error)) {
        XCloseDisplay(d);
        return std::unexpected(std::string("the X display has no XFixes"));
    }
    std::unique_ptr<X11ClipboardManager> m(new X11ClipboardManager());
    m->impl_ = std::make_unique<Impl>();
    auto& i = *m->impl_;
    i.again = again;
    i.d = d;
    i.xfixes_event = event;
    i.win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XFixesSelectSelectionInput(d, i.win, i.atom("CLIPBOARD"), XFixesSetSelectionOwnerNotifyMask);
    // Makes the server handle the selection request before start() returns, so a copy made right
    // afterwards is noticed.
    XSync(d, False);
    // Comes last because the thread reads the fields above without a lock. The captured reference
    // stays valid when `m` is returned, since Impl lives on the heap.
    i.thread = std::thread([&i] { i.loop(); });
    return m;
}

X11ClipboardManager::~X11ClipboardManager() {
    if (!impl_) return;
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
    XDestroyWindow(impl_->d, impl_->win);
    XCloseDisplay(impl_->d);
}

std::vector<std::string> X11ClipboardManager::texts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->texts;
}

}  // namespace platform::testing
