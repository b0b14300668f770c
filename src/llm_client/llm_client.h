#pragma once
// The client of the language-model providers that post-process a dictation:
// OpenAI-compatible chat completions (with an optional JSON schema and the
// fields that switch reasoning off, dropped once for an endpoint that refuses
// them), Anthropic's Messages, and the providers' model lists. Every
// operation blocks; callers run them as tasks. Failures are texts; nothing
// here fails a dictation.
//
// Where a key may travel: only over https, or to a loopback address. A
// non-empty key bound for a plain-http address of another host is refused
// before anything is sent; keyless plain http (a local server) still works.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "settings/app_settings.h"
#include "sorvi/net/client.h"

namespace llm_client {

using settings::PostProcessApiFormat;
using settings::PostProcessProvider;

// The application's web address (Referer, User-Agent).
inline constexpr std::string_view kAppWebAddress = "https://vokra.no";
// The DeepSeek interface's host, which takes its own reasoning-off field.
inline constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
inline constexpr std::uint32_t kAnthropicMaxTokens = 4096;

struct ChatMessage {
    std::string role;
    std::string content;
};
// {"messages":[{"role":..,"content":..},...]} (the member alone, as an object).
nlohmann::ordered_json serialize_messages(const std::vector<ChatMessage>& messages);

// What went wrong in a transfer, in the words of describe_http_error.
struct ClientError {
    std::vector<std::string> kinds;  // "builder", "connect", "request", "redirect", "timeout", "status", "body", "decode", ...
    std::optional<std::string> url;
    std::vector<std::string> causes;  // outermost first
    static ClientError from(const sorvi::net::HttpError& e, std::optional<std::string> url);
};

// "{context} (kind: {kinds}{, url: ...}){: caused by: ...}", logged at error level.
std::string describe_http_error(std::string_view context, const ClientError& error);
// The address without user, password, query and fragment; "<invalid URL>"
// when it does not parse.
std::string url_for_log(std::string_view address);

// A client and the default headers sent with every request through it.
struct ProviderClient {
    sorvi::net::Client client;
    std::vector<sorvi::net::Header> headers;
    std::string key;  // kept to check each address it is sent to
};
std::expected<ProviderClient, std::string> http_client(PostProcessApiFormat format, const std::string& api_key);

// Whether a request to `url` may carry an API key: https, or a loopback address.
bool key_may_travel_to(const sorvi::net::Url& url);

// base_url without its trailing "/".
std::string base_address(std::string_view base_url);

// Success with an optional text, or an error text.
using Answer = std::expected<std::optional<std::string>, std::string>;

Answer send_chat_completion(const PostProcessProvider& provider, std::string api_key, std::string_view model,
                            std::string user_content, std::optional<std::string> system_prompt,
                            std::optional<nlohmann::json> json_schema, bool disable_reasoning);
Answer send_anthropic_message(const PostProcessProvider& provider, std::string api_key, std::string_view model,
                              std::string user_content);

// The "text" of every text block, joined; none when that is empty.
std::optional<std::string> anthropic_text(const nlohmann::json& content_blocks);

// The provider's model names, in its order.
std::expected<std::vector<std::string>, std::string> fetch_models(const PostProcessProvider& provider,
                                                                  const std::string& api_key);
// Whether the base address and model are known to refuse the reasoning fields.
bool skips_reasoning(std::string_view base, std::string_view model);

}  // namespace llm_client

namespace llm_client::commands {
// `fetch_post_process_models`.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(const settings::AppSettings& settings,
                                                                               std::string_view provider_id);
}  // namespace llm_client::commands
