/*
 * Turns a minutes request into a ProviderAnswer over one of two routes and maps failures to a
 * SkyError. One route passes the user text to an injected call, the other posts a Messages body
 * and reads the reply. Both end in parsed JSON plus token counts, so the caller need not know
 * which one ran. The first number of an error is its kind, the second a detail that holds the HTTP
 * status where there is one.
 */
#include "sorvi/mote/referat/sky/leverandor.h"

#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "sorvi/net/client.h"
#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"

namespace sorvi::mote::referat::sky::leverandor {

namespace {

using nlohmann::json;

// Gives a quoted, escaped literal to splice into a hand-built body. The replace handler swaps
// invalid UTF-8 for the replacement character, where the default one would throw.
std::string json_string(std::string_view s) {
    return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// A count of "usage": a non-negative integer, else 0.
std::uint64_t count_of(const json& usage, const char* key) {
    auto it = usage.find(key);
    if (it == usage.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    return 0;
}

}  // namespace

SkyError error_of(std::string_view code) {
    if (code == "ingen_konto") return {3, 401};
    if (code == "adresse" || code == "nett") return {2, 0};
    if (code == "for_lang") return {3, 413};
    if (code == "tidsavbrudd") return {1, 0};
    if (code.starts_with("http_")) {
        unsigned status = 0;
        for (char c : code.substr(5)) {
            // The limit is tested before the multiplication, so status cannot pass 65539 or wrap.
            // "http_503" gives {3, 503}; 65536 to 65539 fail the range check below.
            if (c < '0' || c > '9' || status > 6553) return {6, 0};
            status = status * 10 + unsigned(c - '0');
        }
        if (status <= 65535) return {3, std::uint16_t(status)};
    }
    return {6, 0};  // "format" and anything unknown
}

std::expected<ProviderAnswer, SkyError> SkyLeverandor::kall(const MinutesRequest& request) {
    // The call carries just the user text, so another prompt or schema would be lost on the way.
    // Such a request is refused before the call and leaves last_error_ as it was.
    if (request.system != system_prompt() || request.schema != answer_schema()) return std::unexpected(SkyError{6, 0});
    // An unbound call takes the same path as a network failure.
    auto answer = call_ ? call_(request.user) : std::expected<SkyRef, std::string>(std::unexpected(std::string("nett")));
    if (!answer) {
        {
            // The lock covers the store, not the call, so last_error() does not wait for the
            // network. A later success leaves the value standing.
            std::lock_guard lock(mutex_);
            last_error_ = answer.error();
        }
        return std::unexpected(error_of(answer.error()));
    }
    // A differing fingerprint is logged, but the answer is still used.
    if (answer->prompt != prompt_fingerprint().substr(0, 12)) platform::log::warn(kLogTarget, "referat: prompt_sha ulik");
    return ProviderAnswer{std::move(answer->referat), answer->inn, answer->ut};
}

std::optional<std::string> SkyLeverandor::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

std::string messages_body(const MinutesRequest& request) {
    // The schema is spliced in raw and must be valid JSON itself. The three closing braces end
    // format, output_config and the body.
    return "{\"model\": " + json_string(kClaudeModel) + ", \"max_tokens\": " + std::to_string(request.max_tokens) +
           ", \"system\": " + json_string(request.system) + ", \"messages\": [{\"role\": \"user\", \"content\": " +
           json_string(request.user) +
           "}], \"thinking\": {\"type\": \"between_tools\"}, \"output_config\": {\"effort\": \"low\", \"format\": "
           "{\"type\": \"json_schema\", \"schema\": " +
           request.schema + "}}}";
}

// The stop reason is judged before the content, because an answer cut off at the token limit can
// hold half a JSON document.
std::expected<ProviderAnswer, SkyError> read_messages(const json& body) {
    if (!body.is_object()) return std::unexpected(SkyError{5, 0});
    auto stop = body.find("stop_reason");
    if (stop == body.end() || !stop->is_string()) return std::unexpected(SkyError{5, 0});
    const auto& reason = stop->get_ref<const std::string&>();
    if (reason == "refusal") return std::unexpected(SkyError{4, 0});
    if (reason != "end_turn" && reason != "stop_sequence") return std::unexpected(SkyError{5, 0});
    auto content = body.find("content");
    if (content == body.end() || !content->is_array()) return std::unexpected(SkyError{6, 0});
    // Points into body. The first text block wins, and blocks of other types are passed over.
    const std::string* text = nullptr;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto t = block.find("text");
        if (type != block.end() && *type == "text" && t != block.end() && t->is_string()) {
            text = &t->get_ref<const std::string&>();
            break;
        }
    }
    if (!text) return std::unexpected(SkyError{6, 0});
    json answer = platform::parse_json_or_discarded(*text);
    if (answer.is_discarded()) return std::unexpected(SkyError{6, 0});
    ProviderAnswer out{std::move(answer), 0, 0};
    if (auto usage = body.find("usage"); usage != body.end() && usage->is_object()) {
        // Cached input is reported apart from input_tokens, so 200 new, 3000 read and 0 created
        // count as 3200.
        out.input_tokens = count_of(*usage, "input_tokens") + count_of(*usage, "cache_read_input_tokens") +
                           count_of(*usage, "cache_creation_input_tokens");
        out.output_tokens = count_of(*usage, "output_tokens");
    }
    return out;
}

std::expected<ProviderAnswer, SkyError> ClaudeLeverandor::kall(const MinutesRequest& request) {
    if (key_.empty()) return std::unexpected(SkyError{0, 0});
    const std::string body = messages_body(request);
    auto url = sorvi::net::Url::parse(address_);
    if (!url) return std::unexpected(SkyError{2, 0});
    // The policy is asked before a client exists, so a refused address gets neither key nor
    // transcript.
    if (!sorvi::net::check_url(sorvi::net::NetPurpose::MeetingNotes, *url)) return std::unexpected(SkyError{2, 0});
    const auto client = sorvi::net::client(sorvi::net::NetPurpose::MeetingNotes, *url);
    sorvi::net::Request req;
    req.method = "POST";
    req.url = address_;
    req.headers = {{"content-type", "application/json"}, {"x-api-key", key_},
                   {"anthropic-version", std::string(kAnthropicVersion)}};
    req.body = body;
    req.timeout = timeout_;
    auto response = client.send(std::move(req));
    if (!response) {
        const auto kind = response.error().kind;
        if (kind == sorvi::net::HttpError::Kind::TooLarge) return std::unexpected(SkyError{6, 0});
        // Kinds 1 and 2 match what error_of gives for "tidsavbrudd" and "nett".
        return std::unexpected(SkyError{std::uint16_t(kind == sorvi::net::HttpError::Kind::Timeout ? 1 : 2), 0});
    }
    if (response->status != 200) return std::unexpected(SkyError{3, std::uint16_t(response->status)});
    json parsed = platform::parse_json_or_discarded(response->body);
    if (parsed.is_discarded()) return std::unexpected(SkyError{6, 0});
    return read_messages(parsed);
}

}  // namespace sorvi::mote::referat::sky::leverandor
