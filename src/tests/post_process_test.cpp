// Post-processing of a finished dictation: the decision chain, the
// on-device route, the structured and the plain routes against a scripted
// provider on 127.0.0.1 (through a test-only allow-list), and the text
// helpers.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "actions/post_process.h"
#include "net_test_server.h"
#include "platform/testing/log_capture.h"

namespace {

using actions::post_process_transcription;
using nlohmann::json;

// Returns settings that are complete for one provider, so a test that expects a refusal has to
// cause it itself. The id is also used as the key for the model and the API key, and the prompt
// holds the placeholder once.
settings::AppSettings with_provider(const std::string& id, const std::string& base_url, bool structured,
                                    settings::PostProcessApiFormat format = settings::PostProcessApiFormat::Openai) {
    settings::AppSettings s;
    s.post_process_providers.push_back({id, id, base_url, true, std::nullopt, structured, format});
    s.post_process_provider_id = id;
    s.post_process_models[id] = "model-1";
    s.post_process_api_keys[id] = "sk-test";
    s.post_process_prompts = {{"p1", "Rydd", "Rydd teksten:\n${output}"}};
    s.post_process_selected_prompt_id = "p1";
    return s;
}

// Each case starts from default settings, whose provider is the on-device one, and breaks one
// condition. A refusal gives no text and a log line that names its reason, and that line tells the
// refusals apart.
TEST(PostProcess, TheDecisionChainBeforeAnyRequest) {
    platform::testing::LogCapture log;
    actions::PostProcessRoutes never;
    never.chat = [](auto&&...) -> llm_client::Answer {
        // ADD_FAILURE records the failure and carries on, so the route still has to return
        // something.
        ADD_FAILURE() << "no request";
        return std::optional<std::string>();
    };
    never.messages = [](auto&&...) -> llm_client::Answer {
        ADD_FAILURE() << "no request";
        return std::optional<std::string>();
    };
    struct Case {
        const char* name;
        std::function<void(settings::AppSettings&)> change;
        std::string text;
        const char* logged;
    } cases[] = {
        {"blank text", [](auto&) {}, " \n\t", "Post-processing skipped because the transcription is empty"},
        {"id in another case", [](auto& s) { s.post_process_provider_id = "Apple_Intelligence"; }, "hei",
         "Post-processing enabled but no provider is selected"},
        {"another provider",
         [](auto& s) { s = with_provider("custom", "https://example.com/v1", true); }, "hei",
         "Post-processing skipped: provider 'custom' is not allowed in this build"},
        {"blank model", [](auto& s) { s.post_process_models["apple_intelligence"] = "   "; }, "hei",
         "Post-processing skipped because provider 'apple_intelligence' has no model configured"},
        {"no prompt", [](auto& s) { s.post_process_selected_prompt_id.reset(); }, "hei",
         "Post-processing skipped because no prompt is selected"},
        {"missing prompt", [](auto& s) { s.post_process_selected_prompt_id = "gone"; }, "hei",
         "Post-processing skipped because prompt 'gone' was not found"},
        {"blank prompt",
         [](auto& s) {
             s.post_process_prompts = {{"p", "P", "  "}};
             s.post_process_selected_prompt_id = "p";
         },
         "hei", "Post-processing skipped because the selected prompt is empty"},
        {"on-device model missing in this build",
         [](auto& s) {
             s.post_process_prompts = {{"p", "P", "Rydd: ${output}"}};
             // With a prompt and a model in place, every check on the settings passes and only the
             // availability of the model is left to refuse.
             s.post_process_selected_prompt_id = "p";
             s.post_process_models["apple_intelligence"] = "512";
         },
         "hei", "Apple Intelligence selected but not currently available on this device"},
    };
    for (const Case& c : cases) {
        settings::AppSettings s;
        c.change(s);
        // Clearing the log keeps a line from an earlier case from satisfying this one.
        log.clear();
        EXPECT_EQ(post_process_transcription(c.text, s, never), std::nullopt) << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name;
    }
}

// The route hands back whatever `answer` holds at the time of the call, so one set of routes
// covers a reply, an error and a blank reply. The model field carries the token limit on this
// route, and " 512 " arrives as 512.
TEST(PostProcess, TheOnDeviceRoute) {
    platform::testing::LogCapture log;
    settings::AppSettings s;
    s.post_process_models["apple_intelligence"] = " 512 ";
    s.post_process_prompts = {{"p", "P", "Rydd: ${output} "}};
    s.post_process_selected_prompt_id = "p";
    std::string system, user;
    std::int32_t limit = 0;
    std::expected<std::string, std::string> answer = "Hei\u200b der  ";
    actions::PostProcessRoutes r;
    r.on_device_available = [] { return true; };
    r.on_device = [&](std::string_view sys, std::string_view u, std::int32_t l) {
        system = sys;
        user = u;
        limit = l;
        return answer;
    };
    EXPECT_EQ(post_process_transcription("hei der", s, r), "Hei der  ") << "not trimmed, no think rule";
    // The placeholder is cut out of the template and the rest trimmed, because the dictated text
    // travels separately as the user message.
    EXPECT_EQ(system, "Rydd:");
    EXPECT_EQ(user, "hei der");
    EXPECT_EQ(limit, 512);
    answer = std::unexpected(std::string("busy"));
    EXPECT_EQ(post_process_transcription("hei", s, r), std::nullopt);
    EXPECT_TRUE(log.has("Apple Intelligence post-processing failed: busy"));
    // An answer of white space only counts as empty and is not returned.
    answer = " \n";
    EXPECT_EQ(post_process_transcription("hei", s, r), std::nullopt);
    EXPECT_TRUE(log.has("Apple Intelligence returned an empty response"));
    // The bridge of this build.
    r = {};
    s.post_process_models["apple_intelligence"] = "512";
    EXPECT_EQ(post_process_transcription("hei", s, r), std::nullopt);

    struct Limit {
        const char* model;
        std::int32_t want;
    } limits[] = {{" 512 ", 512}, {"-5", -5}, {"+7", 7}, {"abc", 0}, {"+", 0}, {"99999999999", 0}, {"1 2", 0}, {"++1", 0}};
    // The whole trimmed text must be one integer with at most one sign that fits in 32 bits,
    // otherwise the result is 0. "99999999999" is above 2,147,483,647 and gives 0, while "-5" is
    // passed on as it is.
    for (const Limit& l : limits) EXPECT_EQ(actions::token_limit(l.model), l.want) << l.model;
}

TEST(PostProcess, TextHelpers) {
    struct Think {
        const char* in;
        const char* out;
    } thinks[] = {
        {"<think>plan</think>\n  Hello", "Hello"},
        {"  <think>a</think>b", "b"},
        {"<think>never closed", "<think>never closed"},
        {"Answer <think>x</think>", "Answer <think>x</think>"},
        {"  plain ", "  plain "},
        {"<think>a</think> b <think>c</think>", "b <think>c</think>"},
    };
    // Only a closed block at the very start is removed, together with the white space around it.
    // Without one the text comes back untouched, spaces included, and a second block further on
    // stays.
    for (const Think& t : thinks) EXPECT_EQ(actions::strip_think_block(t.in), t.out) << t.in;
    // The zero-width characters and the byte order mark go, but the no-break space is visible
    // spacing and stays.
    EXPECT_EQ(actions::strip_invisible_characters("a\u200bb\u200cc\u200dd\ufeffe\u00a0"), "abcde\u00a0");
    // Every placeholder is removed and only the ends are trimmed, which leaves two spaces where
    // the first one stood.
    EXPECT_EQ(actions::system_prompt_from_template("  Rydd ${output} teksten ${output}\n"), "Rydd  teksten");
    // Each placeholder gets the text exactly as given, with its spaces. A template without a
    // placeholder, as on the next line, does not get the text appended.
    EXPECT_EQ(actions::prompt_from_template("A ${output} B ${output}", " x "), "A  x  B  x ");
    EXPECT_EQ(actions::prompt_from_template("Bare malen", "x"), "Bare malen");
    EXPECT_EQ(actions::transcription_schema(),
              json::parse(R"({"type":"object","properties":{"transcription":{"type":"string","description":)"
                          R"("The cleaned and processed transcription text"}},"required":["transcription"],)"
                          R"("additionalProperties":false})"));
}

// A provider on 127.0.0.1 that answers each request from a list.
class ScriptedProvider : public ::testing::Test {
protected:
    struct Reply {
        int status = 200;
        std::string body;
    };
    void SetUp() override {
        // Runs on the server's thread, so the lists it shares with the test are guarded by `mu`.
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lk(mu);
            // Parsing without exceptions turns a malformed body into a discarded value instead of
            // throwing inside the handler. The ordered type keeps the members as they were sent,
            // which the exact comparison in ThePlainRoutes depends on.
            bodies.push_back(nlohmann::ordered_json::parse(req.body, nullptr, false));
            paths.push_back(req.path);
            // A request beyond the script gets a 500, so an unplanned retry shows up as an error.
            // The reply is copied because the next line erases it from the list.
            const Reply r = replies.empty() ? Reply{500, "{}"} : replies.front();
            if (!replies.empty()) replies.erase(replies.begin());
            res.status = r.status;
            res.set_content(r.body, "application/json");
        };
        server.routes().Post("/v1/chat/completions", handler);
        server.routes().Post("/v1/messages", handler);
        server.start();
        // Without this list the provider check would refuse both ids before any request is sent.
        routes.allow_list = {"custom", "claude"};
    }
    // The nested braces build an array of one object, so the content sits at
    // choices[0].message.content.
    static std::string chat(const std::string& content) {
        return json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
    }
    static std::string messages(json blocks, std::optional<std::string> stop = "end_turn") {
        json j{{"content", std::move(blocks)}};
        // An absent stop reason is sent as an explicit null. Both branches have to be json for the
        // conditional to compile.
        j["stop_reason"] = stop ? json(*stop) : json(nullptr);
        return j.dump();
    }
    std::optional<std::string> run(const settings::AppSettings& s, std::string text = "hei der") {
        return post_process_transcription(text, s, routes);
    }
    net_test::Server server;
    std::mutex mu;
    std::vector<Reply> replies;
    std::vector<nlohmann::ordered_json> bodies;
    std::vector<std::string> paths;
    actions::PostProcessRoutes routes;
    platform::testing::LogCapture log;
};

// The first request asks for JSON under a schema. A refusal, or content that does not yield a
// transcription, leads to a second, plain request whose answer is used as it comes, so "[1,2]" is
// returned literally. A reply with no content at all ends the attempt after one request.
TEST_F(ScriptedProvider, TheStructuredRoute) {
    const auto s = with_provider("custom", server.url("/v1"), true);
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::optional<std::string> want;
        std::size_t requests;
        const char* logged;
    } cases[] = {
        {"an answer", {{200, chat(R"({"transcription":"Hei\u200b der."})")}}, "Hei der.", 1,
         "Structured output post-processing succeeded for provider 'custom'. Output length: 8 chars"},
        {"a leading think block", {{200, chat("<think>hmm</think> {\"transcription\":\"Hei.\"}")}}, "Hei.", 1, ""},
        {"not JSON: the plain request", {{200, chat("Here is your text")}, {200, chat("Hei der.")}}, "Hei der.", 2,
         "Failed to parse structured output JSON"},
        {"no transcription: the plain request", {{200, chat(R"({"text":"x"})")}, {200, chat("Hei.")}}, "Hei.", 2,
         "Structured output response missing 'transcription' field"},
        {"an array: the plain request", {{200, chat("[1,2]")}, {200, chat("[1,2]")}}, "[1,2]", 2, ""},
        {"a refusal, then the plain request", {{401, R"({"error":"no"})"}, {200, chat("<think>x</think>Hei.")}}, "Hei.",
         2, "Structured output failed for provider 'custom': "},
        {"no content: no second request", {{200, R"({"choices":[{"message":{"role":"assistant"}}]})"}}, std::nullopt,
         1, "LLM API response has no content"},
    };
    for (const Case& c : cases) {
        {
            // The lock is released before the run: the handler needs the same mutex while this
            // thread waits for its reply, so holding it would deadlock.
            std::lock_guard lk(mu);
            replies = c.replies;
            bodies.clear();
        }
        log.clear();
        EXPECT_EQ(run(s), c.want) << c.name;
        std::lock_guard lk(mu);
        // An ASSERT, since the lines below index into `bodies`.
        ASSERT_EQ(bodies.size(), c.requests) << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name;
        const auto& first = bodies[0];
        EXPECT_EQ(first["response_format"]["type"], "json_schema") << c.name;
        EXPECT_EQ(first["response_format"]["json_schema"]["name"], "transcription_output") << c.name;
        // The template is split here: its instruction becomes the system message and the dictated
        // text the user message.
        EXPECT_EQ(first["messages"][0]["content"], "Rydd teksten:") << "the system prompt";
        EXPECT_EQ(first["messages"][1]["content"], "hei der");
        // The fallback drops the schema and fills the template, so instruction and text share one
        // message.
        if (c.requests == 2) {
            EXPECT_FALSE(bodies[1].contains("response_format")) << c.name;
            EXPECT_EQ(bodies[1]["messages"][0]["content"], "Rydd teksten:\nhei der") << c.name;
        }
    }
}

TEST_F(ScriptedProvider, ThePlainRoutes) {
    // OpenAI chat, the template carrying the text twice.
    auto s = with_provider("custom", server.url("/v1"), false);
    s.post_process_prompts = {{"p1", "P", "${output} | ${output}"}};
    // The think block, the white space after it and the zero-width joiner all have to go before
    // "Ferdig" is left.
    replies = {{200, chat("<think>a</think>\n Ferdig\u200d")}};
    EXPECT_EQ(run(s), "Ferdig");
    EXPECT_EQ(bodies.back()["messages"][0]["content"], "hei der | hei der");

    // Anthropic Messages.
    s = with_provider("claude", server.url("/v1/"), false, settings::PostProcessApiFormat::Anthropic);
    // Text blocks are joined without a separator, "Hel" and "lo" giving the 5 characters in the
    // log. An answer cut off at the token limit is discarded, although it holds usable text.
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> want;
        const char* logged;
    } cases[] = {
        {"two text blocks", {200, messages(json::array({{{"type", "text"}, {"text", "Hel"}}, {{"type", "text"}, {"text", "lo"}}}))},
         "Hello", "LLM post-processing succeeded for provider 'claude'. Output length: 5 chars"},
        {"a refusal", {401, "{}"}, std::nullopt, "API request failed with status 401: Unauthorized"},
        {"truncated", {200, messages(json::array({{{"type", "text"}, {"text", "Hel"}}}), "max_tokens")}, std::nullopt,
         "Response was truncated at the 4096 token limit"},
        {"not JSON", {200, "<html>"}, std::nullopt, "Failed to parse API response"},
        {"no content member", {200, R"({"stop_reason":"end_turn"})"}, std::nullopt, "Failed to parse API response"},
        {"no text block", {200, messages(json::array({{{"type", "tool_use"}, {"id", "x"}}}))}, std::nullopt,
         "LLM API response has no content"},
        {"a think block", {200, messages(json::array({{{"type", "text"}, {"text", "<think>x</think> Hei."}}}))}, "Hei.",
         ""},
    };
    for (const Case& c : cases) {
        // Replaces the list with a single reply, so a second request in the same case would get
        // the 500.
        replies = {c.reply};
        log.clear();
        EXPECT_EQ(run(s), c.want) << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name;
        EXPECT_EQ(paths.back(), "/v1/messages") << "one slash, then messages";
        // Comparing the whole body also shows that nothing else is sent, neither a system message
        // nor the key.
        EXPECT_EQ(bodies.back().dump(),
                  R"({"model":"model-1","max_tokens":4096,"messages":[{"role":"user","content":"Rydd teksten:\nhei der"}]})");
    }
}

TEST_F(ScriptedProvider, AKeyNeverTravelsInClear) {
    // The address is plain http and not on this machine. The id is on the allow list, so the
    // failure comes from the request stage and not from the provider check.
    auto s = with_provider("custom", "http://192.0.2.1:9/v1", false);
    EXPECT_EQ(run(s), std::nullopt);
    // Only the start of the message is matched, up to where the reason follows.
    EXPECT_TRUE(log.has("LLM post-processing failed for provider 'custom': "));
}

}  // namespace
