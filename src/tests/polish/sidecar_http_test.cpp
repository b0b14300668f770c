// The exchange with the local model server, against a raw socket peer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <future>
#include <cstring>
#include <thread>

#include "platform/system/process.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/polish/sidecar/http.h"

namespace {

using namespace polish::sidecar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Accepts one connection, reads the request, sends `answer` and then closes
// (or keeps the connection open until the client goes when `hold` is set).
class RawPeer {
public:
    // The socket is listening before the constructor returns, so a client can connect at once
    // without waiting for the thread.
    RawPeer(fs::path path, std::string answer, bool hold = false) : path_(std::move(path)) {
        listener_ = platform::system::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The struct is zeroed and one byte is held back, so the path stays terminated; a longer
        // path would be cut.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 4) != 0)
            throw std::runtime_error("peer could not listen");
        thread_ = std::thread([this, answer = std::move(answer), hold] {
            platform::system::Fd c(::accept(listener_.get(), nullptr, nullptr));
            // Accept fails when the destructor shuts the listener down before a client has come.
            // The thread then ends and can be joined.
            if (!c) return;
            char buf[65536];
            std::string req;
            while (true) {
                const auto end = req.find("\r\n\r\n");
                if (end != std::string::npos) {
                    const auto cl = req.find("Content-Length: ");
                    const std::size_t n = std::stoul(req.substr(cl + 16));
                    // The request may arrive in several reads. It is whole when the head, the four
                    // bytes of the blank line and the n body bytes are there: for "{}" that is two
                    // bytes after the head.
                    if (req.size() >= end + 4 + n) break;
                }
                const ssize_t got = ::recv(c.get(), buf, sizeof buf, 0);
                if (got <= 0) break;
                req.append(buf, static_cast<std::size_t>(got));
            }
            // Set before the answer goes out, so a client that has its answer can rely on
            // request() not blocking.
            request_.set_value(req);
            ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            // Reading until the client closes keeps the connection open, so the client cannot use
            // a close to find the end of the answer.
            if (hold)
                while (::recv(c.get(), buf, sizeof buf, 0) > 0) {
                }
        });
    }
    ~RawPeer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        // The shutdown above wakes a thread still waiting in accept. A holding thread ends when
        // the client closes its side, so the request must be over before the peer is destroyed.
        thread_.join();
        std::error_code ec;
        // bind() fails on an existing path, so the file is removed for the next peer that uses the
        // same name.
        fs::remove(path_, ec);
    }
    // The bytes of the request the peer received.
    std::string request() { return received_.get(); }

private:
    fs::path path_;
    platform::system::Fd listener_;
    std::promise<std::string> request_;
    // Initialised from request_, which must therefore be declared first. A future gives its value
    // once, so call request() at most once for a peer.
    std::future<std::string> received_ = request_.get_future();
    std::thread thread_;
};

TEST(SidecarHttp, Framing) {
    struct Case {
        std::string_view received;
        // Whether the bytes alone prove that the answer has ended. A body that runs until the
        // close is not complete by this measure, yet it still parses.
        bool complete;
        std::uint16_t status;
        std::string_view body;
    };
    // Chunk sizes are hexadecimal and extensions are ignored: "A" announces ten bytes. In the
    // cut-off answer "b" announces eleven but three arrive, and the body keeps them: "ab" + "xyz".
    // Chunked framing wins over an unreadable length, and bytes past a stated length are dropped.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, ""},
        {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nab", false, 200, "ab"},  // closed early: the shorter body
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:  +3 \r\n\r\nabcdef", true, 200, "abc"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n", true, 200,
         "abc0123456789"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\nab\r\nb\r\nxyz", false, 200, "abxyz"},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", true, 200, "a"},
        {"HTTP/1.1 503 Busy\r\nX: 1\r\n\r\nuntil close", false, 503, "until close"},
        {"HTTP/1.1 +204 No\r\n\r\n", false, 204, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(response_complete(c.received), c.complete) << c.received;
        auto r = parse_response(c.received);
        ASSERT_TRUE(r) << c.received;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
    }
    // The status line is whole, but without the blank line that ends the head nothing is taken
    // from it.
    EXPECT_EQ(parse_response("HTTP/1.1 200 OK\r\nContent-Length: 3"), std::unexpected(SidecarError::request("closed")));
    EXPECT_EQ(parse_response("HTTP/1.1 OK\r\n\r\n"), std::unexpected(SidecarError::request("bad status")));
    // 70000 does not fit the 16-bit status.
    EXPECT_EQ(parse_response("HTTP/1.1 70000 Big\r\n\r\n"), std::unexpected(SidecarError::request("bad status")));
    // One byte short of a blank line.
    EXPECT_FALSE(response_complete("\r\n\r"));
}

TEST(SidecarHttp, ErrorRendering) {
    EXPECT_EQ(SidecarError::timeout().debug(), "Timeout");
    EXPECT_EQ(SidecarError::request("http 503").debug(), "Request(\"http 503\")");
    // Quotes, backslashes and newlines get a backslash; the control byte 0x01 is written as its
    // hexadecimal code in braces.
    EXPECT_EQ(SidecarError::request("a\"b\\c\nd\x01").debug(), "Request(\"a\\\"b\\\\c\\nd\\u{1}\")");
    EXPECT_EQ(io_error_kind_text(ENOENT), "entity not found");
    EXPECT_EQ(io_error_kind_text(ECONNREFUSED), "connection refused");
}

TEST(SidecarHttp, SocketExchanges) {
    platform::testing::TempDir dir;
    const fs::path sock = dir.path() / "s.sock";

    // No file at the path yet, so connecting fails with ENOENT.
    EXPECT_EQ(http_request(sock, "GET", "/health", std::nullopt, 1s), std::unexpected(SidecarError::request("entity not found")));
    {
        // A socket file nobody listens on.
        platform::system::Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        // bind() creates the file, but without listen() a connection to it is refused.
        ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(http_request(sock, "GET", "/health", std::nullopt, 1s),
                  std::unexpected(SidecarError::request("connection refused")));
        fs::remove(sock);
        }
    {
        RawPeer peer(sock, "", true);
        // A zero timeout is an error, not a request to wait without limit.
        EXPECT_EQ(http_request(sock, "GET", "/health", std::nullopt, 0s),
                  std::unexpected(SidecarError::request("invalid input parameter")));
    }
    {
        // Complete by its length while the peer keeps the connection open.
        RawPeer peer(sock, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true);
        auto r = http_request(sock, "POST", "/v1/chat/completions", std::string_view("{}"), 5s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "ok");
        // The exact bytes matter to the peer too: it reads Content-Length to know when the request
        // has ended.
        EXPECT_EQ(peer.request(),
                  "POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
    }
    {
        // Neither length nor chunks, and no close: the deadline ends it.
        RawPeer peer(sock, "HTTP/1.1 200 OK\r\n\r\npartial", true);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(http_request(sock, "GET", "/health", std::nullopt, 150ms), std::unexpected(SidecarError::timeout()));
        // A loose bound, so that a slow machine passes while a wait that ignores the 150 ms
        // deadline can still be caught.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    }
}

// An answer past what the server's answers may hold is refused as soon as
// its head states it, or its body passes the bound.
TEST(SidecarHttp, AnAnswerPastItsBoundIsRefused) {
    platform::testing::TempDir dir;
    const fs::path sock = dir.path() / "s.sock";
    const auto too_large = std::unexpected(SidecarError::request("the answer is too large: it holds more than 4 MiB"));
    // Nearly twice the bound of 4 MiB, which is 4194304 bytes. The chunk size 7a1200 below is
    // 8000000 in hexadecimal.
    const std::string huge(8'000'000, 'a');
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"stated", "HTTP/1.1 200 OK\r\nContent-Length: 8000000\r\n\r\n"},
        {"sent without a length", "HTTP/1.1 200 OK\r\n\r\n" + huge},
        {"sent in chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7a1200\r\n" + huge + "\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // The peer holds the connection, so the refusal cannot come from a close. In the first
        // case no body is sent at all, and the stated length must be enough.
        RawPeer peer(sock, c.answer, true);
        EXPECT_EQ(http_request(sock, "GET", "/health", std::nullopt, 20s), too_large) << c.name;
    }
    // Exactly the bound is still accepted. The head comes on top of it, so the limit applies to
    // the body and not to all bytes received.
    RawPeer peer(sock, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kAnswerLimit) + "\r\n\r\n" +
                           std::string(kAnswerLimit, 'b'));
    auto at_bound = http_request(sock, "GET", "/health", std::nullopt, 20s);
    ASSERT_TRUE(at_bound) << at_bound.error().debug();
    EXPECT_EQ(at_bound->body.size(), kAnswerLimit);
}

TEST(SidecarHttp, ChatRequest) {
    platform::testing::TempDir dir;
    const fs::path sock = dir.path() / "s.sock";
    auto answer = [](std::string status, std::string body) {
        return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::vector<polish::ChatMessage> messages = {{"system", "S"}, {"user", "U"}};
    {
        RawPeer peer(sock, answer("200 OK", R"({"choices":[{"message":{"content":"Hei."},"finish_reason":"stop"}],
                                             "timings":{"prompt_n":12,"predicted_n":3,"draft_n_accepted":1}})"));
        // The extra object is laid over the standard fields: its max_tokens of 7 replaces the 40
        // passed as an argument, its temperature is used, and "x" is added.
        auto r = chat(sock, messages, 40, 5s, nlohmann::json{{"temperature", 0.5}, {"max_tokens", 7}, {"x", {1}}});
        ASSERT_TRUE(r) << r.error().debug();
        EXPECT_EQ(r->content, "Hei.");
        EXPECT_EQ(r->finish_reason, "stop");
        // A count the server left out is shown as a dash, here the one after the slash.
        EXPECT_EQ(last_timings(), "prompt 12 gen 3 draft 1/-");
        const std::string req = peer.request();
        // Skips the four bytes of the blank line. Comparing parsed values leaves the order of the
        // keys free.
        const auto body = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4));
        EXPECT_EQ(body, nlohmann::json::parse(R"({"messages":[{"role":"system","content":"S"},{"role":"user","content":"U"}],
            "temperature":0.5,"top_k":1,"max_tokens":7,"cache_prompt":true,"seed":0,"stream":false,"x":[1]})"));
    }
    {
        RawPeer peer(sock, answer("200 OK", R"({"id":1,"timings":"none"})"));
        // Extra options that are an array do not fail the call. An answer without choices gives
        // empty text and no finish reason.
        auto r = chat(sock, messages, 40, 5s, nlohmann::json::array({1}));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->content, "");
        EXPECT_FALSE(r->finish_reason);
        // Timings that are present but not an object still replace the line, with a dash for each
        // count.
        EXPECT_EQ(last_timings(), "prompt - gen - draft -/-");
    }
    {
        RawPeer peer(sock, answer("503 Busy", "{}"));
        // The error carries the status number without the reason phrase.
        EXPECT_EQ(chat(sock, messages, 40, 5s), std::unexpected(SidecarError::request("http 503")));
    }
    {
        // A valid object followed by more text is refused as a whole.
        RawPeer peer(sock, answer("200 OK", R"({"choices":[]} trailing)"));
        EXPECT_EQ(chat(sock, messages, 40, 5s), std::unexpected(SidecarError::request("bad json")));
        // An answer without timings leaves the line as it was.
        EXPECT_EQ(last_timings(), "prompt - gen - draft -/-");
    }
}

}  // namespace
