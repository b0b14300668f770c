#pragma once
// A streaming transfer: the response head first, then the body piece by
// piece as it arrives, each wait bounded by the caller's deadline and cut
// short at once by a cancellation token. Built on the client of `client.h`
// (its host rules, redirect policy, certificates and time-outs for
// connecting), on libcurl's multi interface.
//
// Nothing is added to the request: no Accept-Encoding and no decoding, so
// the bytes are the server's; the caller's own headers (such as Range) are
// the only ones sent. No total time-out applies: the caller's deadlines do.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/cancellation.h"
#include "sorvi/net/client.h"

namespace sorvi::net {

using SteadyTime = std::chrono::steady_clock::time_point;

struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
struct TimedOut {
    bool operator==(const TimedOut&) const = default;
};

// Why a stream could not be opened or read on.
using StreamError = std::variant<HttpError, Cancelled, TimedOut>;

// Bytes of the body, valid until the next call of next().
struct StreamPiece {
    std::string_view bytes;
};
struct StreamEnd {};
using StreamRead = std::variant<StreamPiece, StreamEnd, HttpError, Cancelled, TimedOut>;

class Stream {
public:
    // Sends the request (following redirects as the client's policy allows)
    // and waits until the head of the final answer is in, until `deadline`
    // or until the token is cancelled.
    static std::expected<Stream, StreamError> open(const Client& client, Request request,
                                                   const platform::CancellationToken& token, SteadyTime deadline);

    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Status, headers and address of the answer; the body is empty.
    const Response& head() const;
    // The body length the answer states exactly (a Content-Length without
    // chunking), if any.
    std::optional<std::uint64_t> content_length() const;

    // The next bytes of the body, the end of it, or why there are none.
    StreamRead next(SteadyTime deadline);

private:
    struct Impl;
    explicit Stream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvi::net
