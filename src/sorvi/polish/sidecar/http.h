#pragma once
// Requests to the local model server over its unix socket: a minimal
// HTTP/1.1 exchange (one connection per request, "Connection: close", the
// answer read until complete or closed) and the chat request on it. No
// general HTTP client is involved.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvi/polish/text/prompts.h"

namespace polish::sidecar {

// Why an exchange failed: the deadline or a socket time-out (`Timeout`), or
// anything else with its text (`Request`).
struct SidecarError {
    enum class Kind { Timeout, Request };
    Kind kind = Kind::Request;
    std::string text;

    static SidecarError timeout() { return {Kind::Timeout, {}}; }
    static SidecarError request(std::string text) { return {Kind::Request, std::move(text)}; }
    // "Timeout", or Request("...") with the text quoted and escaped.
    std::string debug() const;
    bool operator==(const SidecarError&) const = default;
};

// The standard description of an errno value's kind ("entity not found",
// "connection refused", ...).
std::string_view io_error_kind_text(int err);

// What an answer of the server may hold (a chat answer, its health): one
// that states or sends more is refused as it arrives.
inline constexpr std::size_t kAnswerLimit = 4u << 20;

struct HttpReply {
    std::uint16_t status = 0;
    std::string body;  // de-chunked and cut to Content-Length
};

std::expected<HttpReply, SidecarError> http_request(const std::filesystem::path& socket, std::string_view method,
                                                    std::string_view path, std::optional<std::string_view> body,
                                                    std::chrono::nanoseconds timeout);

// Whether the bytes received so far hold a whole answer, and its parse.
bool response_complete(std::string_view received);
std::expected<HttpReply, SidecarError> parse_response(std::string_view received);

struct ChatAnswer {
    std::string content;
    std::optional<std::string> finish_reason;
};

// One chat request (temperature 0, top_k 1, seed 0, cached prompt, no
// streaming); members of `extra` (when an object) replace the defaults. The
// caller holds the server's request lock.
std::expected<ChatAnswer, SidecarError> chat(const std::filesystem::path& socket, const std::vector<ChatMessage>& messages,
                                             std::uint32_t max_tokens, std::chrono::nanoseconds timeout,
                                             const std::optional<nlohmann::json>& extra = std::nullopt);

// The body chat() sends.
nlohmann::ordered_json chat_body(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens,
                                 const std::optional<nlohmann::json>& extra);

// choices[0] of a chat answer (an object), and its message's "content".
const nlohmann::json* first_choice(const nlohmann::json& answer);
const nlohmann::json* first_content(const nlohmann::json& answer);

// "prompt {} gen {} draft {}/{}" of the latest answer that had "timings";
// empty before the first.
std::string last_timings();

}  // namespace polish::sidecar
