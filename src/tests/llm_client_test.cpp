// The post-processing client against a loopback provider: request bodies and
// headers, the reasoning fields and their one retry, the answer shapes, the
// key's rule, the model list, and the on-device bridge stub.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "apple_intelligence/apple_intelligence.h"
#include "llm_client/llm_client.h"
#include "net_test_server.h"
#include "platform/apple_intelligence/bridge.h"
#include "platform/testing/log_capture.h"

namespace {

using namespace llm_client;
using nlohmann::json;
using Strings = std::vector<std::string>;

// An absent header and an empty one both come back as "", so checks that a header was not sent use
// count() on the map instead.
std::string header_of(const httplib::Headers& h, const char* name, const char*, int) {
    const auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

// One request as the server got it, copied by value because httplib's request object lives no
// longer than the handler call.
struct Seen {
    std::string path, body;
    httplib::Headers headers;
};

// The server calls the handler on its own threads while the test thread changes the answer and
// reads the record, so both sides take mu around seen and answer. Each test sets an answer before
// its first request, since calling an empty std::function throws.
class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::function<void(const httplib::Request&, httplib::Response&)> h;
            {
                // The lock covers the recording and a copy of the answer. The answer itself runs
                // after the lock is released, so a slow one does not hold up requests() or
                // reply().
                std::lock_guard lk(mu);
                seen.push_back({req.path, req.body, req.headers});
                h = answer;
            }
            h(req, res);
        };
        // The pattern matches any path, so a request to a wrong address is still recorded and
        // shows up in the path checks instead of as a bare 404.
        server.routes().Post(".*", handler);
        server.routes().Get(".*", handler);
        server.start();
    }
    // The answer stays in force for all later requests until it is replaced. Status and body are
    // captured by value, because the handler runs after this call has returned.
    void reply(int status, std::string body) {
        std::lock_guard lk(mu);
        answer = [status, body](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content(body, "application/json");
        };
    }
    // The default path ends in a slash on purpose: the client has to trim it, or the requests
    // would go to /v1//chat/completions.
    PostProcessProvider provider(std::string id, std::string path = "/v1/",
                                 PostProcessApiFormat f = PostProcessApiFormat::Openai) {
        PostProcessProvider p;
        p.id = std::move(id);
        p.label = "Label";
        p.base_url = server.url(path);
        p.api_format = f;
        return p;
    }
    // Returns a copy taken under the lock, so a test can index and loop over it while the server
    // goes on recording.
    std::vector<Seen> requests() {
        std::lock_guard lk(mu);
        return seen;
    }
    // Sends neither a system prompt nor a schema, so the tests that use it vary just the provider,
    // the reasoning switch and the model.
    Answer chat(const PostProcessProvider& p, bool disable_reasoning, std::string model = "m") {
        return send_chat_completion(p, "sk-1", model, "hei", std::nullopt, std::nullopt, disable_reasoning);
    }

    net_test::Server server;
    std::mutex mu;
    std::vector<Seen> seen;
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
};

// json(content).dump() adds the quotes and escapes the text, so any UTF-8 content gives a valid
// body. The finish reason "stop" marks an answer that was not cut short.
std::string ok_body(const std::string& content) {
    return R"({"choices":[{"message":{"role":"assistant","content":)" + json(content).dump() + R"(},"finish_reason":"stop"}]})";
}

TEST_F(Provider, ChatRequestBodyAndHeaders) {
    reply(200, ok_body("Hei."));
    const json schema = {{"type", "object"}, {"required", {"transcription"}}};
    // Both trailing slashes of the base address must go: "/v1//" gives the path
    // /v1/chat/completions.
    const auto a = send_chat_completion(provider("openai", "/v1//"), "sk-1", "gpt", "tekst", "prompt", schema, false);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(*a, "Hei.");
    const auto r = requests();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].path, "/v1/chat/completions");
    // The body is compared as text, so the order of its members is fixed too. The schema's own
    // keys come out sorted, "required" before "type", because nlohmann::json keeps objects in key
    // order.
    EXPECT_EQ(r[0].body,
              R"({"model":"gpt","messages":[{"role":"system","content":"prompt"},{"role":"user","content":"tekst"}],)"
              R"("stream":false,"response_format":{"type":"json_schema","json_schema":{"name":"transcription_output",)"
              R"("strict":true,"schema":{"required":["transcription"],"type":"object"}}}})");
    const auto h = [&](const char* name) { return header_of(r[0].headers, name, "", 0); };
    EXPECT_EQ(h("Authorization"), "Bearer sk-1");
    EXPECT_EQ(h("Content-Type"), "application/json");
    EXPECT_EQ(h("X-Title"), "Vokra");
    EXPECT_EQ(h("Referer"), "https://vokra.no");
    EXPECT_EQ(h("User-Agent"), "Orvik/1.0 (+https://vokra.no)");
    EXPECT_EQ(r[0].headers.count("x-api-key"), 0u);
}

// Which field turns reasoning off depends on the provider's id and on its base address, and
// nothing is sent when the switch is off.
TEST_F(Provider, ReasoningFields) {
    reply(200, ok_body("x"));
    struct Case {
        std::string id, path;
        bool disable;
        const char* member;  // null: none sent
        json value;
    };
    // The second row puts a host name in mixed case into the path of the loopback address. It gets
    // "thinking" although its id is that of the third row, so the address is matched without
    // regard to case and comes before the id.
    const Case cases[] = {
        {"openrouter", "/v1", false, nullptr, nullptr},
        {"openrouter", "/API.DeepSeek.COM/v1", true, "thinking", {{"type", "disabled"}}},
        {"openrouter", "/v1", true, "reasoning", {{"effort", "none"}, {"exclude", true}}},
        {"custom", "/v1", true, "reasoning_effort", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + c.path);
        {
            std::lock_guard lk(mu);
            // Emptied for each case, so that at(0) below is the request of this case and not of
            // the first one.
            seen.clear();
        }
        ASSERT_TRUE(chat(provider(c.id, c.path), c.disable, "reason-" + c.path));
        const auto body = json::parse(requests().at(0).body);
        // All three names are checked for every case, so a request that carries a second reasoning
        // field beside the expected one fails. The null test comes first because a std::string
        // cannot be built from a null pointer.
        for (const char* m : {"thinking", "reasoning", "reasoning_effort"})
            EXPECT_EQ(body.contains(m), c.member && std::string(c.member) == m) << m;
        if (c.member) { EXPECT_EQ(body[c.member], c.value); }
    }
}

// The count of requests is the evidence here: it grows by two for a refused call with its retry,
// and by one for a call that has nothing to drop or already knows the endpoint.
TEST_F(Provider, AnEndpointThatRefusesReasoningFieldsIsRetriedOnceAndRemembered) {
    {
        std::lock_guard lk(mu);
        answer = [](const httplib::Request& req, httplib::Response& res) {
            const bool reasoning = req.body.find("reasoning_effort") != std::string::npos;
            res.status = reasoning ? 422 : 200;
            // The refusal's body is 25 characters long, the number the log line below must tell.
            // The log gives the size and not the text.
            res.set_content(reasoning ? "{\"error\":\"unknown field\"}" : ok_body("svar"), "application/json");
        };
    }
    platform::testing::LogCapture logs;
    const auto p = provider("custom", "/r/");
    EXPECT_EQ(chat(p, true, "mm"), Answer(std::optional<std::string>("svar")));
    // The first request carried the field and got 422; the second went without it and brought the
    // answer.
    ASSERT_EQ(requests().size(), 2u);
    // The memory is kept per base address and model, with the address trimmed: the provider was
    // set up with "/r/" and is found under "/r".
    EXPECT_TRUE(skips_reasoning(server.url("/r"), "mm"));
    EXPECT_TRUE(logs.has("Endpoint rejected request with reasoning disabled (status 422, 25 bytes of body)"));
    EXPECT_EQ(chat(p, true, "mm"), Answer(std::optional<std::string>("svar")));
    // One more request, not two: the remembered endpoint is asked without the field from the
    // start.
    ASSERT_EQ(requests().size(), 3u);
    EXPECT_EQ(requests()[2].body.find("reasoning"), std::string::npos);

    // A retry that fails too remembers nothing.
    reply(422, "{}");
    EXPECT_EQ(chat(p, true, "other"), std::unexpected(std::string("API request failed with status 422: Unprocessable Entity")));
    EXPECT_FALSE(skips_reasoning(server.url("/r"), "other"));
    // Both the request with the field and its retry got 422, which brings 3 to 5. The caller sees
    // the status as an error.
    EXPECT_EQ(requests().size(), 5u);
    // No reasoning fields: a 400 fails at once.
    reply(400, "{}");
    EXPECT_EQ(chat(p, false, "third"), std::unexpected(std::string("API request failed with status 400: Bad Request")));
    EXPECT_EQ(requests().size(), 6u);
}

// An answer has three outcomes: a text, no text (an empty optional, still a success) and an error.
// An empty string counts as a text and must not turn into "no text".
TEST_F(Provider, ChatAnswers) {
    struct Case {
        std::string body;
        Answer want;
    };
    // The first choice decides and unknown members are passed over. With the finish reason
    // "length" the call fails even though there is content, so a cut text is not taken for a whole
    // one.
    const Case cases[] = {
        {R"({"choices":[]})", std::optional<std::string>()},
        {R"({"choices":[{"message":{}}]})", std::optional<std::string>()},
        {R"({"choices":[{"message":{"content":null},"finish_reason":null}]})", std::optional<std::string>()},
        {R"({"choices":[{"message":{"content":""}}]})", std::optional<std::string>("")},
        {R"({"choices":[{"message":{"content":"a"}},{"message":{"content":"b"}}],"x":1})", std::optional<std::string>("a")},
        {R"({"choices":[{"message":{"content":"a"},"finish_reason":"length"}]})",
         std::unexpected(std::string("Response was truncated at the provider's output token limit"))},
    };
    for (const auto& c : cases) {
        reply(200, c.body);
        EXPECT_EQ(chat(provider("openai"), false), c.want) << c.body;
    }
    // Each of these arrives with status 200 and must still fail: no choices at all, no JSON, a
    // content that is a number, and a key given twice, which nlohmann's parser would accept by
    // default.
    for (const std::string bad : {"{}", "nope", R"({"choices":[{"message":{"content":5}}]})",
                                  R"({"choices":[],"choices":[]})"}) {
        reply(200, bad);
        const auto a = chat(provider("openai"), false);
        ASSERT_FALSE(a) << bad;
        // Just the start is compared, since what follows "caused by: " is the parser's own
        // wording.
        EXPECT_TRUE(a.error().starts_with("Failed to parse API response (kind: decode, url: " + server.url("/v1/chat/completions") +
                                          "): caused by: "))
            << a.error();
    }
    reply(404, "{}");
    EXPECT_EQ(chat(provider("openai"), false), std::unexpected(std::string("API request failed with status 404: Not Found")));
}

TEST_F(Provider, TheKeysRule) {
    reply(200, ok_body("x"));
    // No key: no authorisation at all.
    ASSERT_TRUE(send_chat_completion(provider("custom"), "", "m", "u", std::nullopt, std::nullopt, false));
    (void)send_anthropic_message(provider("anthropic", "/v1", PostProcessApiFormat::Anthropic), "", "m", "u");
    // Without a key even the version header stays away, though it holds no secret itself.
    for (const auto& r : requests())
        for (const char* h : {"Authorization", "x-api-key", "anthropic-version"}) EXPECT_EQ(r.headers.count(h), 0u) << h;
    // Remembers the count so far; the last line of the test compares with it to show that no
    // refused call reached the server.
    const auto n = requests().size();
    // A line break would end the header line early, so such a key is turned down before anything
    // is sent. The DEL character in the next check is refused likewise, with a text that names the
    // other header.
    EXPECT_EQ(send_chat_completion(provider("openai"), "sk\n1", "m", "u", std::nullopt, std::nullopt, false),
              std::unexpected(std::string("Invalid authorization header value: failed to parse header value")));
    EXPECT_EQ(send_anthropic_message(provider("a", "/v1", PostProcessApiFormat::Anthropic), "k\x7f", "m", "u"),
              std::unexpected(std::string("Invalid API key header value: failed to parse header value")));
    // A key never goes over plain http to another host.
    const std::pair<const char*, bool> travel[] = {
        {"https://a.example/v1", true}, {"http://127.0.0.1:9/v1", true}, {"http://[::1]:9/", true},
        {"http://localhost:9/", true},  {"http://a.example/v1", false}};
    for (const auto& [address, ok] : travel) EXPECT_EQ(key_may_travel_to(*sorvi::net::Url::parse(address)), ok) << address;
    PostProcessProvider remote = provider("custom");
    remote.base_url = "http://models.example.com/v1";
    const auto refused = send_chat_completion(remote, "sk-1", "m", "u", std::nullopt, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Refusing to send the API key to http://models.example.com/v1/chat/completions over plain http; use an "
              "https address");
    // The model list keeps the same rule as the chat call, as it sends the key too.
    EXPECT_FALSE(fetch_models(remote, "sk-1"));
    EXPECT_EQ(requests().size(), n);
}

TEST_F(Provider, AnthropicMessages) {
    const auto p = provider("anthropic", "/v1/", PostProcessApiFormat::Anthropic);
    // The thinking block is skipped and the text blocks are joined with nothing between them: "Hei
    // " and "du." give "Hei du.".
    reply(200, R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Hei "},{"type":"text","text":"du."}]})");
    EXPECT_EQ(send_anthropic_message(p, "key", "claude", "tekst"), Answer(std::optional<std::string>("Hei du.")));
    const auto r = requests().at(0);
    EXPECT_EQ(r.path, "/v1/messages");
    // The body names a token limit of 4096, the same number the truncation error further down
    // reports.
    EXPECT_EQ(r.body, R"({"model":"claude","max_tokens":4096,"messages":[{"role":"user","content":"tekst"}]})");
    EXPECT_EQ(header_of(r.headers, "x-api-key", "", 0), "key");
    EXPECT_EQ(header_of(r.headers, "anthropic-version", "", 0), "2023-06-01");
    EXPECT_EQ(r.headers.count("Authorization"), 0u);

    // A well-formed answer without a text block is a success with no text, as in the chat format.
    reply(200, R"({"content":[{"type":"thinking","thinking":"hm"}],"stop_reason":"end_turn"})");
    EXPECT_EQ(send_anthropic_message(p, "key", "claude", "t"), Answer(std::optional<std::string>()));
    // The text "x" is there, but the stop reason says it was cut, so the call fails instead of
    // handing over a part.
    reply(200, R"({"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})");
    EXPECT_EQ(send_anthropic_message(p, "key", "claude", "t"),
              std::unexpected(std::string("Response was truncated at the 4096 token limit")));
    // A text block that lacks its text is malformed and gives an error, unlike a list without text
    // blocks.
    reply(200, R"({"content":[{"type":"text"}]})");
    EXPECT_FALSE(send_anthropic_message(p, "key", "claude", "t"));
    // 529 has no standard reason phrase, so the error falls back to "unexpected status".
    reply(529, "{}");
    EXPECT_EQ(send_anthropic_message(p, "key", "claude", "t"),
              std::unexpected(std::string("API request failed with status 529: unexpected status")));
}

TEST_F(Provider, ErrorTextsAndLogAddresses) {
    // User, password, query and fragment are dropped because they can hold secrets; scheme, host,
    // port and path stay.
    EXPECT_EQ(url_for_log("https://user:pw@host.example:8443/p/a?q=1#f"), "https://host.example:8443/p/a");
    EXPECT_EQ(url_for_log("https://host.example/p"), "https://host.example/p");
    // Text that does not parse is replaced whole, so nothing of it ends up in the log.
    EXPECT_EQ(url_for_log("not a url"), "<invalid URL>");
    EXPECT_EQ(base_address("https://a.example//"), "https://a.example");

    platform::testing::LogCapture logs;
    PostProcessProvider closed = provider("custom");
    // Address and port are read while the server is up. After the stop nothing listens there, so
    // the request fails at connecting and not with a status.
    const int port = server.port();
    server.stop();
    const auto a = send_chat_completion(closed, "", "m", "u", std::nullopt, std::nullopt, false);
    ASSERT_FALSE(a);
    const std::string start = "HTTP request failed (kind: connect, request, url: http://127.0.0.1:" + std::to_string(port) +
                              "/v1/chat/completions): caused by: ";
    EXPECT_TRUE(a.error().starts_with(start)) << a.error();
    EXPECT_TRUE(logs.has(start));
    // Empty details leave out the address and the causes, and a missing kind is told as "unknown".
    EXPECT_EQ(describe_http_error("ctx", {}), "ctx (kind: unknown)");
    // The address goes through the same trimming as for the log, and the causes are joined from
    // the outermost inward with arrows.
    EXPECT_EQ(describe_http_error("ctx", {{"timeout"}, "https://u:p@h.example/x?k=1", {"a", "b"}}),
              "ctx (kind: timeout, url: https://h.example/x): caused by: a -> b");
}

TEST_F(Provider, ModelList) {
    settings::AppSettings s;
    PostProcessProvider custom = provider("custom", "/v1/");
    PostProcessProvider openai = provider("openai", "/v1");
    openai.label = "OpenAI";
    s.post_process_providers = {custom, openai, provider("apple_intelligence")};
    // A key of blanks counts as no key for this provider; the "custom" one further down treats it
    // differently.
    s.post_process_api_keys = {{"openai", "  "}};
    // Captures the settings by reference, so the keys changed later in the test are seen by the
    // later calls.
    const auto list = [&](const char* id) { return commands::fetch_post_process_models(s, id); };

    // The on-device model is not on this machine: it lists no model to choose.
    EXPECT_EQ(list("apple_intelligence"), Strings{});
    EXPECT_EQ(list("nope"), std::unexpected(std::string("Provider 'nope' not found")));
    EXPECT_EQ(list("openai"),
              std::unexpected(std::string("API key is required for OpenAI. Please add an API key to list available models.")));
    // All three calls above are settled from the settings alone, before any request.
    EXPECT_TRUE(requests().empty());

    struct Case {
        std::string body;
        Strings names;
    };
    // In a "data" list an entry gives its id if that is a string, else its name:
    // {"id":5,"name":"c"} gives "c". Bare strings there are skipped, while in a top-level array
    // just the strings count. Any other valid JSON gives an empty list and no error, and
    // duplicates are kept.
    const Case cases[] = {
        {R"({"data":[{"id":"a"},{"name":"b"},{"id":5,"name":"c"},"d",{"x":1}]})", {"a", "b", "c"}},
        {R"(["m1",{"id":"m2"},"m3"])", {"m1", "m3"}},
        {R"({"models":[{"id":"a"}]})", {}},
        {R"("text")", {}},
        {R"({"data":[{"id":"a"},{"id":"a"}]})", {"a", "a"}},
    };
    for (const auto& c : cases) {
        reply(200, c.body);
        EXPECT_EQ(list("custom"), c.names) << c.body;
    }
    for (const auto& r : requests()) {
        EXPECT_EQ(r.path, "/v1/models");
        // The settings hold a key for "openai" alone, so the requests for "custom" go out without
        // one.
        EXPECT_EQ(r.headers.count("Authorization"), 0u);
    }
    // A key of blanks goes to "custom" as it is.
    s.post_process_api_keys = {{"custom", "  "}};
    reply(200, "[]");
    EXPECT_EQ(list("custom"), Strings{});
    // (the peer trims the value's trailing blanks)
    EXPECT_EQ(header_of(requests().back().headers, "Authorization", "", 0), "Bearer");

    reply(500, "{}");
    EXPECT_EQ(list("custom"), std::unexpected(std::string("Model list request failed with status 500: Internal Server Error")));
    // Status 200 with a body that is no JSON is an error, in contrast to valid JSON of an unknown
    // shape, which gives an empty list.
    reply(200, "not json");
    const auto bad = list("custom");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Failed to parse model list response (kind: decode")) << bad.error();
}

TEST(AppleIntelligence, TheStubBridge) {
    EXPECT_FALSE(apple_intelligence::commands::check_apple_intelligence_available());
    EXPECT_EQ(apple_intelligence::process_text("s", "u", 100),
              std::unexpected(std::string("Apple Intelligence is not available in this build (SDK requirement not met).")));
    // The length is given because the literal would otherwise end at its nul. The text is checked
    // before availability, so the error names the nul's index, 2, and not the missing feature.
    EXPECT_EQ(apple_intelligence::process_text("s", std::string("ab\0c", 4), 100),
              std::unexpected(std::string("nul byte found in provided data at position: 2")));
    // Freeing null must be harmless, so a caller can free a response without testing it first.
    free_apple_llm_response(nullptr);
}

}  // namespace
