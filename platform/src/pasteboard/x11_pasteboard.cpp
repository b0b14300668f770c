// The CLIPBOARD selection as the general pasteboard (or the PRIMARY one,
// alike in all but its name). A thread owns the
// connection and a window of our own: it answers SelectionRequest from what
// we offer (asking a lazy provider each time), notes SelectionClear as a lost
// owner, counts owner changes through XFixes, and runs every request of the
// other threads. Reading the selection waits for the owner's answer inside
// that thread while it goes on serving.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "../input/x11/x11_keys.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "offer.h"
#include "platform/pasteboard/pasteboard.h"

namespace platform::pasteboard {
namespace {

namespace x11 = platform::input::x11;
constexpr const char* kTarget = "orvik_app_lib::platform::pasteboard";
constexpr std::size_t kIncrChunk = 256 * 1024;
constexpr auto kReadTimeout = std::chrono::seconds(2);
// The properties the owners' answers go into, in turn after one is given up.
constexpr int kAnswerProperties = 16;

const char* const kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"};
const char* const kSkippedTargets[] = {"TARGETS",          "MULTIPLE",        "TIMESTAMP", "SAVE_TARGETS",
                                       "DELETE",           "INSERT_SELECTION", "INSERT_PROPERTY"};

std::string to_latin1(const std::string& utf8) {
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            const unsigned cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            out += cp < 0x100 ? static_cast<char>(cp) : '?';
            i += 2;
        } else {
            out += '?';
            ++i;
            while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

class X11Pasteboard final : public Pasteboard {
public:
    X11Pasteboard(x11::DisplayPtr d, int xfixes_event, const char* selection)
        : d_(std::move(d)), xfixes_event_(xfixes_event) {
        Display* dpy = d_.get();
        window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(dpy, window_, PropertyChangeMask);
        clipboard_ = atom(selection);
        XFixesSelectSelectionInput(dpy, window_, clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(dpy, False);
        thread_ = spawn_named("pasteboard", [this] { loop(); });
    }
    ~X11Pasteboard() override {
        stop_.store(true);
        loop_.wake();
        if (thread_.joinable()) thread_.join();
        XDestroyWindow(d_.get(), window_);
        XSync(d_.get(), False);
    }

    std::vector<std::vector<std::string>> item_types() override {
        auto types = types_within(unbounded());
        if (!types) return {std::vector<std::string>{}};
        return std::move(*types);
    }

    std::optional<std::string> data(std::size_t item, const std::string& type) override {
        auto d = read_within(item, type, unbounded());
        if (!d) return std::nullopt;
        return std::move(*d);
    }

    std::expected<std::vector<std::vector<std::string>>, ReadFault> types_within(const ReadBound& bound) override {
        using Types = std::expected<std::vector<std::vector<std::string>>, ReadFault>;
        return run<Types>([this, bound]() -> Types {
            const Window owner = XGetSelectionOwner(d_.get(), clipboard_);
            if (owner == None) return {};
            if (owner == window_ && offer_) return std::vector<std::vector<std::string>>{offer_->types()};
            auto raw = convert(atom("TARGETS"), bound);
            if (!raw) return std::unexpected(raw.error());
            std::vector<std::string> types;
            for (size_t i = 0; i + 4 <= raw->bytes.size(); i += 4) {
                std::uint32_t a = 0;
                std::memcpy(&a, raw->bytes.data() + i, 4);
                std::string name = atom_name(a);
                bool skip = name.empty();
                for (auto* s : kSkippedTargets) skip |= name == s;
                if (!skip) types.push_back(std::move(name));
            }
            return std::vector<std::vector<std::string>>{types};
        });
    }

    std::expected<std::string, ReadFault> read_within(std::size_t item, const std::string& type,
                                                      const ReadBound& bound) override {
        using Data = std::expected<std::string, ReadFault>;
        if (item != 0) return std::unexpected(ReadFault::refused);
        return run<Data>([this, type, bound]() -> Data {
            const Window owner = XGetSelectionOwner(d_.get(), clipboard_);
            if (owner == None) return std::unexpected(ReadFault::refused);
            if (owner == window_ && offer_) {
                auto value = offer_value(type, reader_of(window_));
                if (!value) return std::unexpected(ReadFault::refused);
                if (value->size() > bound.cap) return std::unexpected(ReadFault::too_large);
                return std::move(*value);
            }
            auto raw = convert(atom(type == kTextType ? "UTF8_STRING" : type.c_str()), bound);
            if (!raw) return std::unexpected(raw.error());
            return std::move(raw->bytes);
        });
    }

    std::expected<void, std::string> clear() override {
        return run<std::expected<void, std::string>>([this]() -> std::expected<void, std::string> {
            offer_.reset();
            XSetSelectionOwner(d_.get(), clipboard_, None, CurrentTime);
            settle();
            return {};
        });
    }

    std::expected<void, std::string> write(const std::vector<Item>& items) override {
        return run<std::expected<void, std::string>>([this, items]() -> std::expected<void, std::string> {
            auto r = take(Offer::of_items(items));
            if (!r) return std::unexpected(r.error());
            return {};
        });
    }

    std::expected<long, std::string> declare_lazy(const std::vector<std::string>& types,
                                                  std::shared_ptr<LazyProvider> provider) override {
        return run<std::expected<long, std::string>>([this, types, provider]() -> std::expected<long, std::string> {
            return take(Offer::lazy(types, provider));
        });
    }

    long change_count() override { return changes_.load(); }

    std::optional<bool> asked_types(const std::vector<std::uint64_t>& clients) override {
        return run<std::optional<bool>>([this, clients]() -> std::optional<bool> {
            bool present = false;
            for (const auto c : clients) {
                if (askers_.count(c)) return true;
                present = present || present_.count(c);
            }
            if (!present) return std::nullopt;
            return false;
        });
    }

private:
    struct Raw {
        Atom type = None;
        std::string bytes;
    };
    struct Outgoing {
        Window requestor;
        Atom property;
        Atom type;
        std::string data;
        std::size_t offset = 0;
    };

    template <class R>
    R run(std::function<R()> fn) {
        return loop_.run<R>(std::move(fn));
    }

    Atom atom(const char* name) { return XInternAtom(d_.get(), name, False); }
    std::string atom_name(Atom a) {
        if (a == None) return {};
        char* n = XGetAtomName(d_.get(), a);
        if (!n) return {};
        std::string s(n);
        XFree(n);
        return s;
    }

    // A server timestamp, for taking the selection.
    Time server_time() {
        const Atom stamp = atom("VOKRA_TIME");
        XChangeProperty(d_.get(), window_, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
        struct Want {
            Window w;
            Atom a;
        } want{window_, stamp};
        XEvent e;
        XIfEvent(
            d_.get(), &e,
            [](Display*, XEvent* ev, XPointer arg) -> Bool {
                const auto* w = reinterpret_cast<const Want*>(arg);
                return ev->type == PropertyNotify && ev->xproperty.window == w->w && ev->xproperty.atom == w->a;
            },
            reinterpret_cast<XPointer>(&want));
        return e.xproperty.time;
    }

    // Handles what already arrived (our own owner change among it).
    void settle() {
        XSync(d_.get(), False);
        pump();
    }

    std::expected<long, std::string> take(Offer o) {
        const Time t = server_time();
        XSetSelectionOwner(d_.get(), clipboard_, window_, t);
        if (XGetSelectionOwner(d_.get(), clipboard_) != window_) {
            offer_.reset();
            return std::unexpected(std::string("the X server did not give us the clipboard"));
        }
        acquired_ = t;
        offer_ = std::move(o);
        note_present();
        settle();
        return changes_.load();
    }

    // The clients there as we put up a new offer; none has asked for its
    // types yet.
    void note_present() {
        askers_.clear();
        present_.clear();
        int event = 0, error = 0;
        if (!XResQueryExtension(d_.get(), &event, &error)) return;
        int n = 0;
        XResClient* clients = nullptr;
        // Nonzero on success, as Xlib's older calls answer.
        if (!XResQueryClients(d_.get(), &n, &clients)) return;
        for (int i = 0; i < n; ++i) present_.insert(static_cast<std::uint64_t>(clients[i].resource_base));
        if (clients) XFree(clients);
    }

    // The client behind a window and its process.
    Reader reader_of(Window w) {
        Reader r;
        r.client = x11::client_of(d_.get(), w);
        if (const auto pid = x11::pid_of_client(d_.get(), w)) {
            r.pids_known = true;
            r.pids.push_back(*pid);
        }
        return r;
    }

    // What we answer for one target name, to this reader (STRING is Latin-1).
    std::optional<std::string> offer_value(const std::string& target, const Reader& reader) {
        if (!offer_) return std::nullopt;
        auto value = offer_->value(target, kTextTargets, reader);
        const auto& types = offer_->types();
        if (value && target == "STRING" && std::find(types.begin(), types.end(), target) == types.end())
            return to_latin1(*value);
        return value;
    }

    std::vector<Atom> offer_targets() {
        std::vector<Atom> out{atom("TARGETS"), atom("TIMESTAMP")};
        for (const auto& name : offer_->names(kTextTargets)) out.push_back(atom(name.c_str()));
        return out;
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property == None ? req.target : req.property;
        if (req.selection == clipboard_ && offer_) {
            const std::string target = atom_name(req.target);
            if (target == "TARGETS") {
                const Reader reader = reader_of(req.requestor);
                if (reader.client) askers_.insert(*reader.client);
                if (auto provider = offer_->provider()) provider->types_asked(reader);
                auto targets = offer_targets();
                std::vector<long> longs(targets.begin(), targets.end());
                XChangeProperty(d_.get(), req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(longs.data()), static_cast<int>(longs.size()));
                reply.property = property;
            } else if (target == "TIMESTAMP") {
                long t = static_cast<long>(acquired_);
                XChangeProperty(d_.get(), req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = property;
            } else if (target != "MULTIPLE") {
                if (auto value = offer_value(target, reader_of(req.requestor))) {
                    const Atom type = (target == "TEXT") ? atom("UTF8_STRING") : req.target;
                    if (value->size() > kIncrChunk) {
                        XSelectInput(d_.get(), req.requestor, PropertyChangeMask);
                        long size = static_cast<long>(value->size());
                        XChangeProperty(d_.get(), req.requestor, property, atom("INCR"), 32, PropModeReplace,
                                        reinterpret_cast<unsigned char*>(&size), 1);
                        outgoing_.push_back({req.requestor, property, type, std::move(*value), 0});
                    } else {
                        XChangeProperty(d_.get(), req.requestor, property, type, 8, PropModeReplace,
                                        reinterpret_cast<const unsigned char*>(value->data()),
                                        static_cast<int>(value->size()));
                    }
                    reply.property = property;
                }
            }
        }
        XSendEvent(d_.get(), req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_.get());
    }

    void continue_outgoing(const XPropertyEvent& ev) {
        if (ev.state != PropertyDelete) return;
        for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
            if (it->requestor != ev.window || it->property != ev.atom) continue;
            const std::size_t n = std::min(kIncrChunk, it->data.size() - it->offset);
            XChangeProperty(d_.get(), it->requestor, it->property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                            static_cast<int>(n));
            it->offset += n;
            XFlush(d_.get());
            if (n == 0) outgoing_.erase(it);
            return;
        }
    }

    // The unbounded reads' bound: the whole read within kReadTimeout.
    static ReadBound unbounded() { return {std::chrono::steady_clock::now() + kReadTimeout}; }

    // Reads a whole property of our window (and deletes it); one longer than
    // `cap` bytes is not read.
    std::expected<Raw, ReadFault> read_property(Atom property, std::size_t cap) {
        Raw raw;
        long offset = 0;
        for (;;) {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d_.get(), window_, property, offset, 1 << 20, False, AnyPropertyType, &type,
                                   &format, &count, &after, &data) != Success)
                return std::unexpected(ReadFault::refused);
            raw.type = type;
            if (data && raw.bytes.size() + count * static_cast<unsigned long>(format / 8) + after > cap) {
                XFree(data);
                XDeleteProperty(d_.get(), window_, property);
                XFlush(d_.get());
                return std::unexpected(ReadFault::too_large);
            }
            if (data) {
                if (format == 8) raw.bytes.append(reinterpret_cast<char*>(data), count);
                else if (format == 16)
                    for (unsigned long i = 0; i < count; ++i) {
                        const std::uint16_t v = static_cast<std::uint16_t>(reinterpret_cast<short*>(data)[i]);
                        raw.bytes.append(reinterpret_cast<const char*>(&v), 2);
                    }
                else if (format == 32)
                    for (unsigned long i = 0; i < count; ++i) {
                        const std::uint32_t v = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
                        raw.bytes.append(reinterpret_cast<const char*>(&v), 4);
                    }
                XFree(data);
            }
            if (!after) break;
            offset += static_cast<long>(count * (format / 8) / 4);
        }
        XDeleteProperty(d_.get(), window_, property);
        XFlush(d_.get());
        return raw;
    }

    // Asks the owner for one target and waits for all of its answer, within
    // the bound; an incremental answer whose announced size passes the cap
    // is not taken. The answer goes into a property of our window; after an
    // answer given up (an owner may still send it, a chunk at a time) the
    // next goes into another, so that what comes late is never taken for it.
    std::expected<Raw, ReadFault> convert(Atom target, const ReadBound& bound) {
        const Atom prop = atom(given_up_ ? ("VOKRA_SELECTION_" + std::to_string(given_up_)).c_str() : "VOKRA_SELECTION");
        auto give_up = [this](ReadFault f) {
            given_up_ = (given_up_ + 1) % kAnswerProperties;
            return std::unexpected(f);
        };
        XDeleteProperty(d_.get(), window_, prop);
        XConvertSelection(d_.get(), clipboard_, target, prop, window_, CurrentTime);
        XFlush(d_.get());
        auto got = wait_event([&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                   e.xselection.selection == clipboard_ && e.xselection.target == target &&
                   (e.xselection.property == prop || e.xselection.property == None);
        }, bound.deadline);
        if (!got) return give_up(ReadFault::late);
        if (got->property == None) return std::unexpected(ReadFault::refused);
        auto raw = read_property(prop, bound.cap);
        if (!raw && raw.error() == ReadFault::too_large) return give_up(raw.error());
        if (!raw || raw->type != atom("INCR")) return raw;
        if (raw->bytes.size() >= 4) {
            std::uint32_t announced = 0;
            std::memcpy(&announced, raw->bytes.data(), 4);
            if (announced > bound.cap) return give_up(ReadFault::too_large);
        }
        // Incremental: each new value is a chunk, the empty one ends it.
        Raw whole;
        for (;;) {
            auto ev = wait_event([&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == prop &&
                       e.xproperty.state == PropertyNewValue;
            }, bound.deadline);
            if (!ev) return give_up(ReadFault::late);
            auto chunk = read_property(prop, bound.cap - whole.bytes.size());
            if (!chunk) return give_up(chunk.error());
            if (chunk->bytes.empty()) break;
            whole.type = chunk->type;
            whole.bytes += chunk->bytes;
        }
        return whole;
    }

    // Pumps events until one satisfies `want` (returned) or the deadline.
    std::optional<XSelectionEvent> wait_event(const std::function<bool(const XEvent&)>& want,
                                              std::chrono::steady_clock::time_point deadline) {
        Display* d = d_.get();
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (want(e)) return e.xselection;
                handle(e);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now());
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::max<long>(1, left.count())));
        }
        return std::nullopt;
    }

    void handle(const XEvent& e) {
        if (e.type == SelectionRequest) {
            answer(e.xselectionrequest);
        } else if (e.type == SelectionClear) {
            if (e.xselectionclear.selection == clipboard_ && offer_) {
                auto provider = offer_->provider();
                offer_.reset();
                if (provider) provider->owner_lost();
            }
        } else if (e.type == PropertyNotify) {
            continue_outgoing(e.xproperty);
        } else if (e.type == xfixes_event_ + XFixesSelectionNotify) {
            changes_.fetch_add(1);
        }
    }

    void pump() {
        Display* d = d_.get();
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            handle(e);
        }
    }

    void loop() {
        loop_.set_owner();
        while (!stop_.load()) {
            if (!loop_.wait({d_.get()}, 200)) break;
            pump();
            loop_.run_tasks();
        }
        loop_.run_tasks();
    }

    x11::DisplayPtr d_;
    int xfixes_event_;
    Window window_ = 0;
    Atom clipboard_ = None;
    std::optional<Offer> offer_;
    // Answers given up since start (modulo kAnswerProperties).
    int given_up_ = 0;
    Time acquired_ = CurrentTime;
    std::deque<Outgoing> outgoing_;
    std::atomic<long> changes_{0};
    // Since our last offer: the clients there when it went up, and those
    // that asked for its types.
    std::set<std::uint64_t> present_, askers_;
    x11::ConnectionThread loop_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::expected<std::shared_ptr<Pasteboard>, std::string> make_x11_pasteboard(Selection selection) {
    auto d = x11::open_display();
    if (!d) return std::unexpected(d.error());
    int event = 0, error = 0;
    if (!XFixesQueryExtension(d->get(), &event, &error))
        return std::unexpected(std::string("the X display has no XFixes"));
    return std::make_shared<X11Pasteboard>(std::move(*d), event,
                                           selection == Selection::primary ? "PRIMARY" : "CLIPBOARD");
}

}  // namespace platform::pasteboard
