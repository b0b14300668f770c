/*
 * Sends one chat request whose answer is to follow a JSON schema and returns the answer's content
 * parsed as JSON. The body is built as text first; the exchange then runs under the server's
 * request lock, with one deadline covering both the wait for that lock and the exchange. Each step
 * that fails ends the call with a short error string.
 */
#include "sorvi/polish/sidecar/prebuilt.h"

#include <fmt/format.h>

#include "platform/base/bounded_json.h"
#include "sorvi/polish/sidecar/http.h"

namespace polish::sidecar {
namespace {

using namespace std::chrono_literals;

// The result includes the surrounding quotes, so the template below has none at these places.
// Invalid UTF-8 is replaced; the default error handler would throw.
std::string json_text(std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string prebuilt_body(std::string_view system, std::string_view user, std::string_view schema,
                          std::uint32_t max_tokens) {
    // Doubled braces are fmt's escape for a literal brace. The schema is not escaped, so it must
    // itself be valid JSON or the whole body is broken.
    return fmt::format(
        "{{\"messages\": [{{\"role\": \"system\", \"content\": {}}}, {{\"role\": \"user\", \"content\": {}}}], "
        "\"temperature\": 0, \"max_tokens\": {}, \"stream\": false, \"chat_template_kwargs\": {{\"enable_thinking\": "
        "false}}, \"response_format\": {{\"type\": \"json_schema\", \"json_schema\": {{\"name\": \"referat\", "
        "\"schema\": {}}}}}}}",
        json_text(system), json_text(user), max_tokens, schema);
}

std::expected<nlohmann::json, std::string> chat_prebuilt(Sidecar& server, const std::function<bool()>& go_on,
                                                          std::string_view system, std::string_view user,
                                                          std::string_view schema, std::uint32_t max_tokens) {
    if (go_on && !go_on()) return std::unexpected(std::string("stopped"));
    const std::string body = prebuilt_body(system, user, schema, max_tokens);
    auto& clock = server.clock();
    // Shared by the wait and the exchange: after 100 s of waiting for the lock, http_request gets
    // the 800 s that are left.
    const auto deadline = clock.now() + 900s;
    if (!server.address()) return std::unexpected(SidecarError::request("not ready").debug());

    std::expected<HttpReply, SidecarError> reply = std::unexpected(SidecarError::timeout());
    for (;;) {
        // The lock lives for one pass of the loop, so it is released by the break and the answer
        // is parsed without it.
        std::unique_lock lock(server.request_lock(), std::try_to_lock);
        if (lock.owns_lock()) {
            const auto left = deadline - clock.now();
            if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(SidecarError::timeout().debug());
            // Read after the lock: a restart while waiting moves the socket.
            const auto socket = server.address();
            if (!socket) return std::unexpected(SidecarError::request("not ready").debug());
            reply = http_request(*socket, "POST", "/v1/chat/completions", body, left);
            break;
        }
        if (clock.now() >= deadline) return std::unexpected(SidecarError::timeout().debug());
        clock.sleep_for(20ms);
    }
    if (!reply) return std::unexpected(reply.error().debug());
    if (reply->status != 200) return std::unexpected(SidecarError::request(fmt::format("http {}", reply->status)).debug());
    const nlohmann::json answer = platform::parse_json_or_discarded(reply->body);
    if (answer.is_discarded()) return std::unexpected(SidecarError::request("bad json").debug());
    const nlohmann::json* content = first_content(answer);
    if (content == nullptr || !content->is_string()) return std::unexpected(std::string("no content"));
    // The content is a JSON string that itself holds JSON text, hence the second parse.
    auto parsed = platform::parse_json_or_discarded(content->get<std::string>());
    if (parsed.is_discarded()) return std::unexpected(std::string("parse_error"));
    return parsed;
}

}  // namespace polish::sidecar
