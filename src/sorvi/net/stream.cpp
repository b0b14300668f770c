/*
 * Runs one HTTP transfer on the caller's thread, with a multi handle of its own for each address
 * tried. open steps the transfer until the response head is complete, and starts again with a
 * fresh Impl when the answer redirects. next hands out what the body callback has gathered and
 * steps further when there is nothing to give. The callbacks run inside libcurl calls made by that
 * same thread, so the buffers have no lock; a cancellation reaches the transfer through
 * curl_multi_wakeup, which libcurl allows from another thread.
 */
#include "sorvi/net/stream.h"

#include <algorithm>

#include "sorvi/net/transfer.h"

namespace sorvi::net {
using namespace detail;

namespace {
// Bytes held before the transfer is paused until the reader takes them.
constexpr std::size_t kPauseAbove = 1u << 20;
// libcurl's receive buffer (its default is 16 KiB).
constexpr long kReceiveBuffer = 256 * 1024;
// A bound on one poll, so that a lost wake-up costs at most this much.
constexpr std::chrono::milliseconds kMaxPoll{250};
}  // namespace

// libcurl holds raw pointers to this object as callback data, so it must stay at one address.
// Stream therefore owns it through a pointer and can itself be moved.
struct Stream::Impl {
    std::shared_ptr<Client::State> state;  // keeps the handle's pool alive
    MultiHandle multi;
    EasyHandle easy;
    EasySetup keep;
    HeadCollector head_lines;
    Response head;
    std::string pending;
    std::string handed;  // the last piece given out; its buffer is reused
    bool paused = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    std::optional<std::uint64_t> length;
    platform::CancellationToken token;
    platform::CancellationToken::Subscription wake;

    ~Impl() {
        wake = {};  // no wake-up reaches a multi handle being torn down
        // The easy handle has to leave the multi handle before it is reused or cleaned up.
        if (multi && easy) curl_multi_remove_handle(multi.get(), easy.get());
        // A handle goes back to the pool just when its transfer ran to a good end; one that failed
        // or was abandoned midway is destroyed.
        if (easy && done && result == CURLE_OK) state->give_back(std::move(easy));
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        // Tested before the append, so pending can pass 1 MiB by one delivery. The refused bytes
        // are not lost: libcurl delivers them again once the transfer is resumed.
        if (self->pending.size() >= kPauseAbove) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->pending.append(data, size * count);
        return size * count;
    }
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        static_cast<Impl*>(user)->head_lines.line(std::string_view(data, size * count));
        return size * count;
    }

    // Runs the transfer once and collects a finished result.
    void step() {
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int left = 0;
        // The message belongs to libcurl, so the result is copied out. done is set along with it
        // and tells open and next that nothing more will arrive.
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg == CURLMSG_DONE) {
                done = true;
                result = msg->data.result;
            }
        }
    }

    // Waits for activity until `deadline`: false when the token or the
    // deadline ended the wait.
    enum class Wait { Ready, Cancelled, TimedOut };
    Wait wait(SteadyTime deadline) {
        if (token.is_cancelled()) return Wait::Cancelled;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return Wait::TimedOut;
        // With 3 s left the poll is bounded to 250 ms. Ready therefore means "step again", not
        // that data has come, and callers loop.
        const auto left = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kMaxPoll);
        // Less than a millisecond left rounds down to 0, which would make the poll return at once
        // and the loop spin, so at least 1 ms is waited.
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long>(left.count(), 1)), nullptr);
        if (token.is_cancelled()) return Wait::Cancelled;
        return Wait::Ready;
    }
};

std::expected<Stream, StreamError> Stream::open(const Client& client, Request req,
                                                const platform::CancellationToken& token, SteadyTime deadline) {
    const auto& config = client.state_->config;
    if (auto fault = framing_fault(req)) return std::unexpected(error(HttpError::Kind::InvalidRequest, *fault));
    auto url = Url::parse(req.url);
    if (!url) return std::unexpected(error(HttpError::Kind::InvalidUrl, url.error()));
    std::size_t visited = 1;
    for (;;) {
        // Inside the loop, so that a redirect target meets the same scheme rule as the first
        // address.
        if (config.https_only && url->scheme() != "https")
            return std::unexpected(error(HttpError::Kind::SchemeNotAllowed, url->scheme()));
        auto impl = std::make_unique<Impl>();
        impl->state = client.state_;
        impl->token = token;
        impl->easy = client.state_->take();
        impl->multi.reset(curl_multi_init());
        if (!impl->easy || !impl->multi)
            return std::unexpected(error(HttpError::Kind::Transport, "could not create a transfer"));
        CURL* c = impl->easy.get();
        setup_easy(c, config, *url, req, 0, impl->keep);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, impl.get());
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, impl.get());
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_multi_add_handle(impl->multi.get(), c);
        CURLM* multi = impl->multi.get();
        // Captures the bare multi handle, which stays valid because ~Impl drops this subscription
        // before the handle is destroyed.
        impl->wake = token.on_cancel([multi] { curl_multi_wakeup(multi); });

        for (;;) {
            impl->step();
            // Body bytes that came in the same step are already in pending, and next gives them
            // out first.
            if (impl->head_lines.complete || impl->done) break;
            switch (impl->wait(deadline)) {
                case Impl::Wait::Cancelled: return std::unexpected(Cancelled{});
                case Impl::Wait::TimedOut: return std::unexpected(TimedOut{});
                case Impl::Wait::Ready: break;
            }
        }
        // A failure after the head is complete is not reported here: open succeeds, and next
        // returns the error once the gathered bytes are handed out.
        if (impl->done && impl->result != CURLE_OK && !impl->head_lines.complete)
            return std::unexpected(transfer_error(impl->result, impl->keep.message));

        Response& head = impl->head;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &head.status);
        head.headers = impl->head_lines.headers;
        head.url = url->text();
        char* location = nullptr;
        std::string target;
        // With redirects not followed by libcurl, this is the address it would have gone to. The
        // string belongs to the handle, so it is copied.
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) target = location;
        auto next = redirect_step(config, *url, head.status, target, req, visited);
        if (!next) return std::unexpected(next.error());
        if (!*next) {
            const bool chunked = std::any_of(head.headers.begin(), head.headers.end(), [](const Header& h) {
                return same_name(h.first, "transfer-encoding") && h.second.find("chunked") != std::string::npos;
            });
            if (!chunked)
                if (auto cl = head.header("content-length")) {
                    std::uint64_t n = 0;
                    bool ok = !cl->empty();
                    for (char ch : *cl) {
                        // Stops before n * 10 + 9 could overflow, that is once n is above
                        // 1844674407370955160. A value that is not all digits, such as "12, 12",
                        // also leaves the length unset.
                        if (ch < '0' || ch > '9' || n > (UINT64_MAX - 9) / 10) {
                            ok = false;
                            break;
                        }
                        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
                    }
                    if (ok) impl->length = n;
                }
            return Stream(std::move(impl));
        }
        // This round's Impl is destroyed at the end of the round, along with any body the redirect
        // answer carried.
        url = std::move(**next);
        ++visited;
    }
}

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from Stream has no Impl, so it may only be destroyed or assigned to; head,
// content_length and next would follow a null pointer.
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

const Response& Stream::head() const { return impl_->head; }
std::optional<std::uint64_t> Stream::content_length() const { return impl_->length; }

StreamRead Stream::next(SteadyTime deadline) {
    Impl& s = *impl_;
    for (;;) {
        // Looked at before done, so bytes that arrived ahead of the end or of an error are
        // delivered first.
        if (!s.pending.empty()) {
            // The two buffers trade places, so neither is allocated anew.
            s.handed.swap(s.pending);
            s.pending.clear();
            if (s.paused) {
                // Cleared before resuming, because curl_easy_pause may call on_body at once, and
                // that call may set paused again. pending is already empty by then, and handed,
                // which the returned piece points into, is not touched.
                s.paused = false;
                curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
            }
            return StreamPiece{s.handed};
        }
        if (s.done) {
            if (s.result != CURLE_OK) return transfer_error(s.result, s.keep.message);
            return StreamEnd{};
        }
        switch (s.wait(deadline)) {
            case Impl::Wait::Cancelled: return Cancelled{};
            case Impl::Wait::TimedOut: return TimedOut{};
            case Impl::Wait::Ready: break;
        }
        s.step();
    }
}

}  // namespace sorvi::net
