/*
 * Sends chat requests and model list requests to a language model provider and turns the answers
 * into text, names or an error message. Each request builds its own client through http_client,
 * which sets the headers for the provider's format, and goes out through send, which applies the
 * rule on where a key may go. Chat answers are parsed strictly and checked in shape before their
 * text is taken. The one state kept between calls is a mutex-guarded set of address and model
 * pairs that are sent no reasoning fields.
 */
#include "llm_client/llm_client.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "apple_intelligence/apple_intelligence.h"
#include "json/strict.h"
#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"

namespace llm_client {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
constexpr std::string_view kTarget = "orvik_app_lib::llm_client";
constexpr auto kConnectTimeout = 10s;
constexpr auto kTotalTimeout = 60s;
// A chat answer or a list of models, from the local model server or a provider.
constexpr std::size_t kAnswerLimit = 4u << 20;

// Guards the set that reasoning_skip returns. The function hands out a bare reference, so the lock
// must be held for as long as that reference is used.
std::mutex g_skip_mu;
std::set<std::string>& reasoning_skip() {
    static std::set<std::string> s;
    return s;
}
// Joins the two parts as base|model, so the same model behind another address has an entry of its
// own.
std::string skip_key(std::string_view base, std::string_view model) { return fmt::format("{}|{}", base, model); }

// Lowers byte by byte. The lambda takes unsigned char because tolower is undefined for negative
// values other than EOF, which a plain char above 127 can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// True when a value holds a control byte that must not enter a header: below 32 except tab (9), or
// 127. A line break in a key would otherwise end the header early. Bytes from 128 up pass, which
// needs the unsigned cast, as a signed char would make them negative and so less than 32.
bool bad_header_byte(std::string_view v) {
    return std::any_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 32 && c != 9) || c == 127;
    });
}

std::string status_failure(std::string_view what, long status) {
    return fmt::format("{} failed with status {}: {}", what, status,
                       sorvi::net::reason_phrase(status).value_or("unexpected status"));
}

// The key's rule, then the request with the client's headers.
std::expected<sorvi::net::Response, std::string> send(const ProviderClient& pc, sorvi::net::Request req,
                                                      std::string_view context) {
    // The address is parsed before anything is sent, since the key's rule needs its scheme and
    // host. A text that does not parse is reported under the kind "builder".
    auto url = sorvi::net::Url::parse(req.url);
    if (!url) return std::unexpected(describe_http_error(context, {{"builder"}, req.url, {url.error()}}));
    // Without a key, plain http is allowed to any host; with one, the request stops here and
    // nothing leaves the machine.
    if (!pc.key.empty() && !key_may_travel_to(*url))
        return std::unexpected(fmt::format("Refusing to send the API key to {} over plain http; use an https address",
                                           url_for_log(req.url)));
    // The client's headers come first and the request's own after them. Both are kept, so a name
    // given in both places stands twice in the list.
    auto headers = pc.headers;
    headers.insert(headers.end(), req.headers.begin(), req.headers.end());
    req.headers = std::move(headers);
    // Copied because req is moved into the client on the next line, while a failure still has to
    // name the address.
    const std::string address = req.url;
    auto res = pc.client.send(std::move(req));
    if (!res) return std::unexpected(describe_http_error(context, ClientError::from(res.error(), address)));
    return std::move(*res);
}

// Logs the status and the shortened address only; the body is left out, as it holds the user's
// text or the model's answer.
void log_response(std::string_view what, const sorvi::net::Response& r) {
    platform::log::debug(kTarget, "{} received with status {} over HTTP from {}", what, r.status, url_for_log(r.url));
}

// Words a body that arrived but could not be read. The address is the one the response carries,
// and describe_http_error also writes the text to the log.
std::string decode_failure(const sorvi::net::Response& r, std::string cause) {
    return describe_http_error("Failed to parse API response", {{"decode"}, r.url, {std::move(cause)}});
}

// An optional text member: absent or null gives none; another type fails.
std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`, expected a string", key));
    return it->get<std::string>();
}

// Turns a body into a value with repeated keys refused, so that an answer giving a member twice is
// an error and not a silent choice between the two.
std::expected<nlohmann::json, std::string> parse_body(const std::string& body) {
    strict_json::ParseOptions o;
    o.refuse_duplicates = true;
    auto v = strict_json::parse(body, o);
    if (!v) return std::unexpected(v.error().to_string());
    return std::move(*v);
}

}  // namespace

// Gives an object with the single member "messages"; the senders in this file take that member out
// and place it in their own body. The ordered type keeps role ahead of content.
nlohmann::ordered_json serialize_messages(const std::vector<ChatMessage>& messages) {
    ordered_json list = ordered_json::array();
    for (const auto& m : messages) list.push_back(ordered_json{{"role", m.role}, {"content", m.content}});
    return ordered_json{{"messages", list}};
}

// Sorts a network error into the kind names shown in messages. A failed connection gets two,
// "connect" and "request". The switch has no default, so a kind without a case leaves the list
// empty, and describe_http_error then shows "unknown".
ClientError ClientError::from(const sorvi::net::HttpError& e, std::optional<std::string> url) {
    using K = sorvi::net::HttpError::Kind;
    ClientError out;
    switch (e.kind) {
        case K::Refused:
        case K::TooManyRedirects: out.kinds = {"redirect"}; break;
        case K::SchemeNotAllowed:
        case K::InvalidUrl:
        case K::InvalidRequest: out.kinds = {"builder"}; break;
        case K::Timeout: out.kinds = {"timeout"}; break;
        case K::Connect: out.kinds = {"connect", "request"}; break;
        case K::Transport: out.kinds = {"request"}; break;
        case K::TooLarge: out.kinds = {"body"}; break;
    }
    out.url = std::move(url);
    out.causes.push_back(e.display());
    return out;
}

// Builds the message and logs it as an error as well, so call it once for each failure and do not
// log the result again. Kinds "connect" and "request" with context "HTTP request failed" give
// "HTTP request failed (kind: connect, request", then the address if there is one, then the causes
// joined by arrows.
std::string describe_http_error(std::string_view context, const ClientError& e) {
    std::string kinds;
    for (const auto& k : e.kinds) kinds += (kinds.empty() ? "" : ", ") + k;
    if (kinds.empty()) kinds = "unknown";
    std::string text = fmt::format("{} (kind: {}", context, kinds);
    if (e.url) text += ", url: " + url_for_log(*e.url);
    text += ")";
    if (!e.causes.empty()) {
        text += ": caused by: ";
        // At most 16 causes are written, which bounds the message however long the chain is.
        for (std::size_t i = 0; i < std::min<std::size_t>(e.causes.size(), 16); ++i)
            text += (i ? " -> " : "") + e.causes[i];
    }
    platform::log::error(kTarget, "{}", text);
    return text;
}

// Rebuilds an address from scheme, host, port and path alone, so a query or user information,
// where secrets may stand, does not reach a log or an error text. An address that cannot be parsed
// is replaced whole and not echoed.
std::string url_for_log(std::string_view address) {
    auto url = sorvi::net::Url::parse(address);
    if (!url || url->host().empty()) return "<invalid URL>";
    std::string out = url->scheme() + "://" + url->host();
    // A port is shown only when it tells something: 443 on https and 80 on http are dropped, while
    // 8080 on http is kept.
    const bool default_port = (url->scheme() == "https" && url->port() == 443) || (url->scheme() == "http" && url->port() == 80);
    if (url->port() != 0 && !default_port) out += ":" + std::to_string(url->port());
    return out + url->path();
}

// Plain http is accepted only for this machine itself, where the key does not cross a network;
// this lets a local model server take a key.
bool key_may_travel_to(const sorvi::net::Url& url) { return url.scheme() == "https" || sorvi::net::is_loopback(url); }

// Removes every trailing slash, so that appending a path such as "/models" gives one slash, and so
// that addresses differing only there share one entry in the skip set.
std::string base_address(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

std::expected<ProviderClient, std::string> http_client(PostProcessApiFormat format, const std::string& api_key) {
    ProviderClient pc;
    pc.headers = {{"Content-Type", "application/json"},
                  {"Referer", std::string(kAppWebAddress)},
                  {"User-Agent", fmt::format("Orvik/1.0 (+{})", kAppWebAddress)},
                  {"X-Title", "Vokra"}};
    // An empty key adds no authentication header at all, which suits servers that need none.
    if (!api_key.empty()) {
        const bool anthropic = format == PostProcessApiFormat::Anthropic;
        // Checked before the key is put in any header. The error names the header and leaves the
        // key's text out.
        if (bad_header_byte(api_key))
            return std::unexpected(fmt::format("{}: failed to parse header value",
                                               anthropic ? "Invalid API key header value" : "Invalid authorization header value"));
        if (anthropic) {
            pc.headers.push_back({"x-api-key", api_key});
            pc.headers.push_back({"anthropic-version", "2023-06-01"});
        } else {
            pc.headers.push_back({"Authorization", "Bearer " + api_key});
        }
    }
    sorvi::net::ClientBuilder b;
    b.https_only(false).redirects(std::nullopt).connect_timeout(kConnectTimeout).timeout(kTotalTimeout).answer_limit(
        kAnswerLimit);
    auto client = b.build();
    if (!client) return std::unexpected(describe_http_error("Failed to build HTTP client", {{"builder"}, {}, {client.error()}}));
    pc.client = std::move(*client);
    // Kept beside the headers because send decides by this member whether the key's rule applies.
    pc.key = api_key;
    return pc;
}

// The base must already have gone through base_address, as send_chat_completion does before it
// stores a pair; with a trailing slash left on, the lookup finds nothing.
bool skips_reasoning(std::string_view base, std::string_view model) {
    std::lock_guard lk(g_skip_mu);
    return reasoning_skip().contains(skip_key(base, model));
}

// Posts one chat completion and returns the first choice's text, none when there is no text, or an
// error. If the endpoint refuses a request that asked for reasoning to be off, it is sent once
// more without those fields.
Answer send_chat_completion(const PostProcessProvider& provider, std::string api_key, std::string_view model,
                            std::string user_content, std::optional<std::string> system_prompt,
                            std::optional<nlohmann::json> json_schema, bool disable_reasoning) {
    const std::string base = base_address(provider.base_url);
    const std::string address = base + "/chat/completions";
    platform::log::debug(kTarget, "Sending chat completion request to: {}", url_for_log(address));
    auto pc = http_client(provider.api_format, api_key);
    if (!pc) return std::unexpected(pc.error());

    std::vector<ChatMessage> messages;
    if (system_prompt) messages.push_back({"system", std::move(*system_prompt)});
    messages.push_back({"user", std::move(user_content)});
    ordered_json body{{"model", model}};
    body["messages"] = serialize_messages(messages)["messages"];
    body["stream"] = false;
    if (json_schema)
        body["response_format"] = ordered_json{
            {"type", "json_schema"},
            {"json_schema", ordered_json{{"name", "transcription_output"}, {"strict", true}, {"schema", *json_schema}}}};
    // Remembers whether this request carried a reasoning field, since only then can removing one
    // help after a refusal.
    bool reasoning_sent = false;
    if (disable_reasoning && !skips_reasoning(base, model)) {
        reasoning_sent = true;
        // One of three spellings is chosen, the host test first and the provider's id second; the
        // rest get reasoning_effort. The address is lowered because host names ignore case.
        if (lower(provider.base_url).find(kDeepSeekHost) != std::string::npos) {
            body["thinking"] = ordered_json{{"type", "disabled"}};
        } else if (provider.id == "openrouter") {
            body["reasoning"] = ordered_json{{"effort", "none"}, {"exclude", true}};
        } else {
            body["reasoning_effort"] = "none";
        }
    }

    sorvi::net::Request req;
    req.method = "POST";
    req.url = address;
    req.body = body.dump();
    // req is passed as a copy and not moved, because a retry sends it again with another body.
    auto res = send(*pc, req, "HTTP request failed");
    if (!res) return std::unexpected(res.error());
    log_response("Chat completion response", *res);

    // Only 400 and 422 are taken as a possible refusal of the fields. Other statuses, such as 401
    // or 500, go straight to the check below.
    if ((res->status == 400 || res->status == 422) && reasoning_sent) {
        platform::log::info(kTarget,
                            "Endpoint rejected request with reasoning disabled (status {}, {} bytes of body). Retrying "
                            "without reasoning fields",
                            res->status, res->body.size());
        // At most one of the three is present, and erasing an absent key does nothing. The schema
        // and messages stay as they were.
        body.erase("reasoning_effort");
        body.erase("reasoning");
        body.erase("thinking");
        req.body = body.dump();
        auto retry = send(*pc, req, "HTTP retry failed");
        if (!retry) return std::unexpected(retry.error());
        log_response("Chat completion retry response", *retry);
        if (retry->status >= 200 && retry->status <= 299) {
            platform::log::info(kTarget, "Retry without reasoning fields succeeded; '{}' (model '{}') will skip them from now on",
                                url_for_log(base), model);
            // Stored only after the retry succeeded. If a 400 had another cause, the retry fails
            // too and the pair is not marked. The set lives in memory, so a new process learns it
            // again.
            std::lock_guard lk(g_skip_mu);
            reasoning_skip().insert(skip_key(base, model));
        }
        // The retry's answer replaces the first one whether it succeeded or not, so the status
        // check and the parsing below serve both.
        res = std::move(retry);
    }
    if (res->status < 200 || res->status > 299) return std::unexpected(status_failure("API request", res->status));

    auto parsed = parse_body(res->body);
    if (!parsed) return std::unexpected(decode_failure(*res, parsed.error()));
    const auto& v = *parsed;
    const auto choices = v.find("choices");
    if (!v.is_object() || choices == v.end()) return std::unexpected(decode_failure(*res, "missing field `choices`"));
    if (!choices->is_array()) return std::unexpected(decode_failure(*res, "invalid type for `choices`, expected a sequence"));
    // The outer optional tells whether a choice has been seen, the inner one whether its content
    // was text or null. A first choice with null content therefore still counts as the first.
    std::optional<std::optional<std::string>> first;
    std::optional<std::string> first_finish;
    // Every choice is checked though only the first is used, so a malformed later one fails the
    // whole answer.
    for (const auto& choice : *choices) {
        const auto message = choice.is_object() ? choice.find("message") : choice.end();
        if (!choice.is_object() || message == choice.end() || !message->is_object())
            return std::unexpected(decode_failure(*res, "missing field `message`"));
        auto finish = optional_text(choice, "finish_reason");
        auto content = optional_text(*message, "content");
        if (!finish) return std::unexpected(decode_failure(*res, finish.error()));
        if (!content) return std::unexpected(decode_failure(*res, content.error()));
        if (!first) {
            first = std::move(*content);
            first_finish = std::move(*finish);
        }
    }
    // An empty choices list is a success without text, not an error.
    if (!first) return std::optional<std::string>{};
    // A cut-off text is refused even though part of it arrived. An absent finish reason compares
    // unequal and passes.
    if (first_finish == "length")
        return std::unexpected(std::string("Response was truncated at the provider's output token limit"));
    return std::move(*first);
}

// Joins the text blocks in order with nothing between them: "Hel" and "lo" give "Hello". Blocks of
// other types are skipped, and an empty result becomes none. A type that is present must be a
// string, since value() throws on another kind; send_anthropic_message checks that first.
std::optional<std::string> anthropic_text(const nlohmann::json& blocks) {
    std::string out;
    for (const auto& b : blocks)
        if (b.is_object() && b.value("type", "") == "text" && b.contains("text") && b["text"].is_string())
            out += b["text"].get<std::string>();
    if (out.empty()) return std::nullopt;
    return out;
}

// Posts a single user message in the Messages form. The headers follow provider.api_format, so the
// provider must be marked Anthropic for the key to go out as x-api-key. No reasoning field is sent
// and there is no retry.
Answer send_anthropic_message(const PostProcessProvider& provider, std::string api_key, std::string_view model,
                              std::string user_content) {
    const std::string address = base_address(provider.base_url) + "/messages";
    platform::log::debug(kTarget, "Sending Anthropic Messages request to: {}", url_for_log(address));
    auto pc = http_client(provider.api_format, api_key);
    if (!pc) return std::unexpected(pc.error());
    ordered_json body{{"model", model}, {"max_tokens", kAnthropicMaxTokens}};
    body["messages"] = serialize_messages({{"user", std::move(user_content)}})["messages"];
    sorvi::net::Request req;
    req.method = "POST";
    req.url = address;
    req.body = body.dump();
    auto res = send(*pc, std::move(req), "HTTP request failed");
    if (!res) return std::unexpected(res.error());
    log_response("Anthropic Messages response", *res);
    if (res->status < 200 || res->status > 299) return std::unexpected(status_failure("API request", res->status));

    auto parsed = parse_body(res->body);
    if (!parsed) return std::unexpected(decode_failure(*res, parsed.error()));
    const auto& v = *parsed;
    const auto content = v.is_object() ? v.find("content") : v.end();
    if (!v.is_object() || content == v.end()) return std::unexpected(decode_failure(*res, "missing field `content`"));
    if (!content->is_array()) return std::unexpected(decode_failure(*res, "invalid type for `content`, expected a sequence"));
    // Each block needs a string type, and a text block a string text as well. Blocks of other
    // types pass with their type alone, so an answer may mix them in.
    for (const auto& b : *content) {
        if (!b.is_object() || !b.contains("type") || !b["type"].is_string())
            return std::unexpected(decode_failure(*res, "missing field `type`"));
        if (b["type"] == "text" && !(b.contains("text") && b["text"].is_string()))
            return std::unexpected(decode_failure(*res, "missing field `text`"));
    }
    auto stop = optional_text(v, "stop_reason");
    if (!stop) return std::unexpected(decode_failure(*res, stop.error()));
    // Reaching the token limit makes the whole answer an error, as "length" does for chat
    // completions.
    if (*stop == "max_tokens")
        return std::unexpected(fmt::format("Response was truncated at the {} token limit", kAnthropicMaxTokens));
    return anthropic_text(*content);
}

// Asks for the provider's model list and returns the names in the order given. Reading is more
// lenient than for chat answers: a body that is not JSON is an error, but JSON of an unexpected
// shape gives an empty list.
std::expected<std::vector<std::string>, std::string> fetch_models(const PostProcessProvider& provider,
                                                                  const std::string& api_key) {
    const std::string address = base_address(provider.base_url) + "/models";
    platform::log::debug(kTarget, "Fetching models from: {}", url_for_log(address));
    auto pc = http_client(provider.api_format, api_key);
    if (!pc) return std::unexpected(pc.error());
    sorvi::net::Request req;
    req.url = address;
    auto res = send(*pc, std::move(req), "Failed to fetch models");
    if (!res) return std::unexpected(res.error());
    log_response("Model list response", *res);
    if (res->status < 200 || res->status > 299) return std::unexpected(status_failure("Model list request", res->status));
    const auto v = platform::parse_json_or_discarded(res->body);
    if (v.is_discarded())
        return std::unexpected(describe_http_error("Failed to parse model list response",
                                                   {{"decode"}, res->url, {"the body is not JSON"}}));
    std::vector<std::string> names;
    // Two shapes are read: an object whose "data" is an array of objects, or a bare array of
    // strings.
    if (v.is_object() && v.contains("data") && v["data"].is_array()) {
        for (const auto& e : v["data"]) {
            if (!e.is_object()) continue;
            // The id wins over the name when both are strings; an entry with neither is passed
            // over without failing the list.
            if (e.contains("id") && e["id"].is_string()) names.push_back(e["id"]);
            else if (e.contains("name") && e["name"].is_string()) names.push_back(e["name"]);
        }
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (e.is_string()) names.push_back(e);
    }
    return names;
}

}  // namespace llm_client

namespace llm_client::commands {

// Looks the provider up by id and lists its models. An unknown id or a missing key is answered
// here, before any request is made.
std::expected<std::vector<std::string>, std::string> fetch_post_process_models(const settings::AppSettings& settings,
                                                                               std::string_view provider_id) {
    const auto& list = settings.post_process_providers;
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.id == provider_id; });
    if (it == list.end()) return std::unexpected(fmt::format("Provider '{}' not found", provider_id));
    // The on-device model is the provider's one model, and only where the bridge has it.
    if (it->id == "apple_intelligence")
        return apple_intelligence::is_available() ? std::vector<std::string>{"Apple Intelligence"} : std::vector<std::string>{};
    const auto key_it = settings.post_process_api_keys.find(it->id);
    const std::string key = key_it == settings.post_process_api_keys.end() ? std::string() : key_it->second;
    // A key of white space only counts as missing, except for the "custom" provider, whose server
    // may need none. The search only tests the key; it is passed on as stored, without trimming.
    const auto first = key.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos && it->id != "custom")
        return std::unexpected(
            fmt::format("API key is required for {}. Please add an API key to list available models.", it->label));
    return fetch_models(*it, key);
}

}  // namespace llm_client::commands
