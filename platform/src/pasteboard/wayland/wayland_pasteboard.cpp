// The seat's clipboard, or its primary selection, through the compositor's
// data-control protocol (zwlr_data_control_manager_v1), which lets a client
// without a focused surface read and set them. The compositor does not say who reads what we
// offer: a lazy offer's provider may name the processes it expects, and a
// read counts as theirs when one of them holds the reading end of its pipe. A thread owns the connection: it answers the
// compositor's requests for what we offer (asking a lazy provider each
// time), notes a replaced source as a lost owner, counts selection changes,
// and runs every request of the other threads. Reading another client's
// offer goes on serving the connection while the data comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "../../input/wayland/wayland_client.h"
#include "../offer.h"
#include "platform/base/log.h"
#include "platform/base/thread.h"
#include "platform/pasteboard/wayland_pasteboard.h"

namespace platform::pasteboard {
namespace {

namespace wl = platform::input::wayland;
constexpr const char* kTarget = "orvik_app_lib::platform::pasteboard";
constexpr auto kReadTimeout = std::chrono::seconds(2);
// The text types in the order a reader of ours prefers them.
const char* const kTextMimes[] = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "STRING", "TEXT"};

// Writes `data` to `fd` and closes it, off the connection's thread (a slow
// reader must not stall it); a reader that went away is no error.
void write_and_close(int fd, std::string data) {
    std::thread([fd, data = std::move(data)] {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }).detach();
}

// Whether process `pid` holds the reading end of the pipe named `pipe`
// ("pipe:[<inode>]"; both ends have that name, so the mode tells them apart).
bool holds_reading_end(std::int32_t pid, const std::string& pipe) {
    std::error_code ec;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec).string() != pipe || link_ec) continue;
        std::ifstream info(proc / "fdinfo" / it->path().filename());
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("flags:") && (std::strtoul(line.c_str() + 6, nullptr, 8) & O_ACCMODE) == O_RDONLY)
                return true;
    }
    return false;
}

// The children of a process (of all its threads).
std::vector<std::int32_t> children_of(std::int32_t pid) {
    std::vector<std::int32_t> out;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        for (std::int32_t child; in >> child;) out.push_back(child);
    }
    return out;
}

// The processes among `candidates` that hold the reading end of the pipe
// `fd` writes into, themselves or through a child of theirs (a helper that
// reads for them): the compositor passes a reader's pipe on and does not say
// whose it is, but the reader holds its end while it waits for the data.
// A process's descriptors are read one by one while it runs: one that moves
// the end to a lower number meanwhile (wl-paste's cat puts it on its
// standard input and closes where it was) is missed by that reading, so a
// candidate found holding nothing is read again, up to three times in all.
std::vector<std::int32_t> pipe_holders(int fd, const std::vector<std::int32_t>& candidates) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return {};
    const std::string pipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    const auto holds = [&](std::int32_t pid) {
        if (holds_reading_end(pid, pipe)) return true;
        for (const auto child : children_of(pid))
            if (holds_reading_end(child, pipe)) return true;
        return false;
    };
    std::vector<std::int32_t> out;
    for (const auto pid : candidates) {
        bool held = false;
        for (int reading = 0; reading < 3 && !held; ++reading) held = holds(pid);
        if (held) out.push_back(pid);
    }
    return out;
}

class WaylandPasteboard final : public Pasteboard {
public:
    WaylandPasteboard(std::unique_ptr<wl::Connection> c, Selection selection)
        : c_(std::move(c)), primary_(selection == Selection::primary) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_r_ = p[0];
            wake_w_ = p[1];
        }
        device_ = zwlr_data_control_manager_v1_get_data_device(c_->data_control(), c_->seat());
        static const zwlr_data_control_device_v1_listener listener = {
            .data_offer = &WaylandPasteboard::on_data_offer,
            .selection = &WaylandPasteboard::on_selection,
            .finished = &WaylandPasteboard::on_finished,
            .primary_selection = &WaylandPasteboard::on_primary_selection,
        };
        zwlr_data_control_device_v1_add_listener(device_, &listener, this);
        // The current selection comes at once.
        c_->roundtrip();
        thread_ = spawn_named("pasteboard", [this] { loop(); });
    }
    ~WaylandPasteboard() override {
        stop_.store(true);
        wake();
        if (thread_.joinable()) thread_.join();
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        for (auto& [o, types] : pending_) zwlr_data_control_offer_v1_destroy(o);
        if (current_ && !pending_.count(current_)) zwlr_data_control_offer_v1_destroy(current_);
        if (device_) zwlr_data_control_device_v1_destroy(device_);
        c_->roundtrip();
        if (wake_r_ >= 0) ::close(wake_r_);
        if (wake_w_ >= 0) ::close(wake_w_);
    }

    std::vector<std::vector<std::string>> item_types() override {
        return run<std::vector<std::vector<std::string>>>([this]() -> std::vector<std::vector<std::string>> {
            if (offer_) return {offer_->types()};
            if (!current_) return {};
            return {current_types_};
        });
    }

    std::optional<std::string> data(std::size_t item, const std::string& type) override {
        auto d = read_within(item, type, {std::chrono::steady_clock::now() + kReadTimeout});
        if (!d) return std::nullopt;
        return std::move(*d);
    }

    // The compositor hands over the types with the change: they are had at once.
    std::expected<std::vector<std::vector<std::string>>, ReadFault> types_within(const ReadBound&) override {
        return item_types();
    }

    std::expected<std::string, ReadFault> read_within(std::size_t item, const std::string& type,
                                                      const ReadBound& bound) override {
        using Data = std::expected<std::string, ReadFault>;
        if (item != 0) return std::unexpected(ReadFault::refused);
        return run<Data>([this, type, bound]() -> Data {
            if (offer_) {
                auto value = offer_->value(type, kTextMimes, {});
                if (!value) return std::unexpected(ReadFault::refused);
                if (value->size() > bound.cap) return std::unexpected(ReadFault::too_large);
                return std::move(*value);
            }
            if (!current_) return std::unexpected(ReadFault::refused);
            std::string mime = type;
            if (type == kTextType) {
                mime.clear();
                for (auto* t : kTextMimes)
                    for (const auto& have : current_types_)
                        if (mime.empty() && have == t) mime = t;
                if (mime.empty()) return std::unexpected(ReadFault::refused);
            }
            return receive(mime, bound);
        });
    }

    std::expected<void, std::string> clear() override {
        return run<std::expected<void, std::string>>([this]() -> std::expected<void, std::string> {
            drop_own();
            set(nullptr);
            if (!c_->roundtrip()) return std::unexpected(std::string("the compositor closed the connection"));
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
    // Each client is handed the types with the change: whether it took
    // them in cannot be told here.
    std::optional<bool> asked_types(const std::vector<std::uint64_t>&) override { return std::nullopt; }

private:
    template <class R>
    R run(std::function<R()> fn) {
        if (std::this_thread::get_id() == owner_) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        {
            std::lock_guard lk(mu_);
            tasks_.push_back([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        }
        wake();
        return future.get();
    }
    void wake() {
        if (wake_w_ >= 0) {
            char b = 1;
            (void)!::write(wake_w_, &b, 1);
        }
    }

    // Waits for the connection (and `extra`, when given) up to `timeout_ms`,
    // handling every event that comes; false once the connection is broken.
    bool serve(int extra, int timeout_ms, bool* extra_ready) {
        wl_display* d = c_->display();
        while (wl_display_prepare_read(d) != 0)
            if (wl_display_dispatch_pending(d) < 0) return false;
        wl_display_flush(d);
        pollfd fds[3] = {{wl_display_get_fd(d), POLLIN, 0}, {wake_r_, POLLIN, 0}, {extra, POLLIN, 0}};
        const int n = ::poll(fds, extra >= 0 ? 3 : 2, timeout_ms);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            if (wl_display_read_events(d) < 0) return false;
        } else {
            wl_display_cancel_read(d);
        }
        if (fds[0].revents & (POLLERR | POLLHUP)) return false;
        if (wl_display_dispatch_pending(d) < 0) return false;
        if (extra_ready) *extra_ready = extra >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR));
        return true;
    }

    void loop() {
        owner_ = std::this_thread::get_id();
        bool broken = false;
        while (!stop_.load()) {
            if (!broken && !serve(-1, 200, nullptr)) {
                broken = true;
                platform::log::warn(kTarget, "The Wayland clipboard's connection broke");
            }
            if (broken) {
                pollfd p{wake_r_, POLLIN, 0};
                ::poll(&p, 1, 200);
            }
            char buf[64];
            while (::read(wake_r_, buf, sizeof buf) > 0) {
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard lk(mu_);
                tasks.swap(tasks_);
            }
            for (auto& t : tasks) t();
        }
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lk(mu_);
            tasks.swap(tasks_);
        }
        for (auto& t : tasks) t();
    }

    // All the owner sends of one type, until it closes its end, within the
    // bound; more than the cap is not taken.
    std::expected<std::string, ReadFault> receive(const std::string& mime, const ReadBound& bound) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return std::unexpected(ReadFault::refused);
        zwlr_data_control_offer_v1_receive(current_, mime.c_str(), p[1]);
        ::close(p[1]);
        wl_display_flush(c_->display());
        std::string out;
        bool done = false, over = false;
        while (!done && !over) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound.deadline -
                                                                                    std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            bool ready = false;
            if (!serve(p[0], static_cast<int>(left), &ready)) break;
            if (!ready) continue;
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(p[0], buf, sizeof buf);
                if (n > 0) {
                    out.append(buf, static_cast<std::size_t>(n));
                    if (out.size() > bound.cap) {
                        over = true;
                        break;
                    }
                    continue;
                }
                if (n == 0) done = true;
                break;
            }
        }
        ::close(p[0]);
        if (over) {
            platform::log::warn(kTarget, "The clipboard's owner sends more of {} than {} bytes", mime, bound.cap);
            return std::unexpected(ReadFault::too_large);
        }
        if (!done) {
            platform::log::warn(kTarget, "The clipboard's owner did not send {} in time", mime);
            return std::unexpected(ReadFault::late);
        }
        return out;
    }

    std::expected<long, std::string> take(Offer o) {
        drop_own();
        auto* source = zwlr_data_control_manager_v1_create_data_source(c_->data_control());
        static const zwlr_data_control_source_v1_listener listener = {
            .send = &WaylandPasteboard::on_send,
            .cancelled = &WaylandPasteboard::on_cancelled,
        };
        zwlr_data_control_source_v1_add_listener(source, &listener, this);
        for (const auto& name : o.names(kTextMimes)) zwlr_data_control_source_v1_offer(source, name.c_str());
        source_ = source;
        offer_ = std::move(o);
        set(source);
        // Our own selection comes back as a selection event.
        if (!c_->roundtrip()) {
            drop_own();
            return std::unexpected(std::string("the compositor closed the connection"));
        }
        if (source_ != source) return std::unexpected(std::string("the compositor did not give us the clipboard"));
        return changes_.load();
    }

    // Makes `source` (none: nothing) the seat's selection of ours.
    void set(zwlr_data_control_source_v1* source) {
        if (primary_) zwlr_data_control_device_v1_set_primary_selection(device_, source);
        else zwlr_data_control_device_v1_set_selection(device_, source);
    }

    void drop_own() {
        if (source_) zwlr_data_control_source_v1_destroy(source_);
        source_ = nullptr;
        offer_.reset();
    }

    static void on_data_offer(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* p = static_cast<WaylandPasteboard*>(self);
        p->pending_[offer];
        static const zwlr_data_control_offer_v1_listener listener = {
            .offer = [](void* self, zwlr_data_control_offer_v1* o, const char* mime) {
                auto* p = static_cast<WaylandPasteboard*>(self);
                if (auto it = p->pending_.find(o); it != p->pending_.end()) it->second.emplace_back(mime);
            },
        };
        zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
    }
    static void on_selection(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<WaylandPasteboard*>(self)->selected(offer, false);
    }
    static void on_primary_selection(void* self, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        static_cast<WaylandPasteboard*>(self)->selected(offer, true);
    }
    // The seat's clipboard or primary selection changed: the offer is the
    // current one of the selection this pasteboard is, else let go.
    void selected(zwlr_data_control_offer_v1* offer, bool primary) {
        if (primary != primary_) {
            if (!offer || offer == current_) return;
            pending_.erase(offer);
            zwlr_data_control_offer_v1_destroy(offer);
            return;
        }
        if (current_ && current_ != offer) zwlr_data_control_offer_v1_destroy(current_);
        current_ = offer;
        current_types_.clear();
        if (auto it = pending_.find(offer); it != pending_.end()) {
            current_types_ = std::move(it->second);
            pending_.erase(it);
        }
        changes_.fetch_add(1);
    }
    static void on_finished(void* self, zwlr_data_control_device_v1*) {
        platform::log::warn(kTarget, "The compositor ended the clipboard's data-control device");
        (void)self;
    }
    static void on_send(void* self, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
        auto* p = static_cast<WaylandPasteboard*>(self);
        std::optional<std::string> value;
        if (source == p->source_ && p->offer_) {
            Reader reader;
            if (const auto& provider = p->offer_->provider())
                if (const auto expected = provider->expected_readers(); !expected.empty()) {
                    reader.pids_known = true;
                    reader.pids = pipe_holders(fd, expected);
                }
            value = p->offer_->value(mime, kTextMimes, reader);
        }
        write_and_close(fd, value.value_or(std::string()));
    }
    static void on_cancelled(void* self, zwlr_data_control_source_v1* source) {
        auto* p = static_cast<WaylandPasteboard*>(self);
        if (source != p->source_) {
            zwlr_data_control_source_v1_destroy(source);
            return;
        }
        auto provider = p->offer_ ? p->offer_->provider() : nullptr;
        p->drop_own();
        if (provider) provider->owner_lost();
    }

    std::unique_ptr<wl::Connection> c_;
    const bool primary_;
    zwlr_data_control_device_v1* device_ = nullptr;
    zwlr_data_control_source_v1* source_ = nullptr;
    std::optional<Offer> offer_;
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> pending_;
    zwlr_data_control_offer_v1* current_ = nullptr;
    std::vector<std::string> current_types_;
    std::atomic<long> changes_{0};
    std::atomic<bool> stop_{false};
    std::thread::id owner_;
    int wake_r_ = -1, wake_w_ = -1;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    std::thread thread_;
};

}  // namespace

std::expected<std::shared_ptr<Pasteboard>, std::string> make_wayland_pasteboard(Selection selection) {
    auto c = wl::Connection::open();
    if (!c) return std::unexpected(c.error());
    if (!(*c)->seat()) return std::unexpected(std::string("the compositor has no seat"));
    if (!(*c)->data_control())
        return std::unexpected(std::string("the compositor offers no clipboard control (zwlr_data_control_manager_v1)"));
    if (selection == Selection::primary &&
        zwlr_data_control_manager_v1_get_version((*c)->data_control()) <
            ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION)
        return std::unexpected(std::string("the compositor's clipboard control has no primary selection "
                                           "(zwlr_data_control_manager_v1 version 1)"));
    return std::make_shared<WaylandPasteboard>(std::move(*c), selection);
}

}  // namespace platform::pasteboard
