/*
 * Rewrites a transcription through the provider and prompt chosen in the settings, and keeps the
 * original text when no rewrite comes of it. `apply_post_processing` asks
 * `post_process_transcription`, which first checks the settings, then tries a request with a fixed
 * answer shape where the provider supports one, and otherwise sends a plain prompt. An empty
 * optional from it means that the caller keeps its own text; the cause goes only to the log. The
 * small helpers prepare prompts before a request and clean answers after it. No state is kept
 * between calls.
 */
#include "actions/post_process.h"

#include <charconv>

#include "apple_intelligence/apple_intelligence.h"
#include "platform/base/bounded_json.h"
#include "platform/base/log.h"
#include "sorvi_text/unicode.h"

namespace actions {
namespace log = platform::log;

namespace {
constexpr std::string_view kPlaceholder = "${output}";

// Continues after each hit and never searches the inserted text, so a transcription that itself
// holds "${output}" goes in as spoken. `what` must not be empty: the search would hit the same
// place for ever. Without a hit the text comes back unchanged.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t hit = text.find(what, at);
        if (hit == std::string_view::npos) {
            out += text.substr(at);
            return out;
        }
        out += text.substr(at, hit - at);
        out += with;
        at = hit + what.size();
    }
}

bool blank(std::string_view s) { return sorvi_text::trim(s).empty(); }
}  // namespace

const std::vector<std::string_view>& post_process_allow_list() {
    static const std::vector<std::string_view> list = {"apple_intelligence"};
    return list;
}

// Drops one reasoning block at the very start: "  <think>a</think> Hi" gives "Hi". Without a
// block, or with one that is never closed, the text comes back whole, leading spaces included. The
// result is a view into `text`, so the caller must keep that string alive.
std::string_view strip_think_block(std::string_view text) {
    const std::string_view s = sorvi_text::trim_start(text);
    if (!s.starts_with("<think>")) return text;
    // 7 is the length of the opening tag, and 8 below that of the closing one.
    const std::size_t close = s.find("</think>", 7);
    if (close == std::string_view::npos) return text;
    return sorvi_text::trim_start(s.substr(close + 8));
}

// Removes zero-width space, non-joiner, joiner and the byte order mark wherever they stand. The
// other characters are copied as their original bytes, not encoded anew.
std::string strip_invisible_characters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const sorvi_text::Decoded d = sorvi_text::decode_at(text, at);
        if (d.cp != 0x200B && d.cp != 0x200C && d.cp != 0x200D && d.cp != 0xFEFF) out += text.substr(at, d.len);
        at += d.len;
    }
    return out;
}

// For requests that carry the transcription as a message of its own: the placeholder is cut out,
// so "Fix this: ${output}" becomes "Fix this:".
std::string system_prompt_from_template(std::string_view prompt_template) {
    return std::string(sorvi_text::trim(replace_all(prompt_template, kPlaceholder, "")));
}

std::string prompt_from_template(std::string_view prompt_template, std::string_view transcription) {
    return replace_all(prompt_template, kPlaceholder, transcription);
}

// The field name must stay the one that `post_process_transcription` reads from the answer. The
// inner list with a single string becomes a JSON array, as `required` needs.
nlohmann::json transcription_schema() {
    return {{"type", "object"},
            {"properties",
             {{"transcription",
               {{"type", "string"}, {"description", "The cleaned and processed transcription text"}}}}},
            {"required", {"transcription"}},
            {"additionalProperties", false}};
}

// Reads the model setting as a whole number: " +512 " gives 512. Text such as "512 tokens", an
// empty string or a number too large for 32 bits, such as "3000000000", gives 0.
std::int32_t token_limit(std::string_view model) {
    std::string_view t = sorvi_text::trim(model);
    // `std::from_chars` accepts a minus sign but no plus, so one plus is taken off first.
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.starts_with('+')) return 0;
    std::int32_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size()) return 0;
    return v;
}

std::optional<std::string> post_process_transcription(const std::string& transcription,
                                                      const settings::AppSettings& s,
                                                      const PostProcessRoutes& given) {
    // Routes the caller left empty get the real functions; those it set are kept, so a test can
    // replace just one of them.
    PostProcessRoutes r = given;
    if (!r.chat) r.chat = llm_client::send_chat_completion;
    if (!r.messages) r.messages = llm_client::send_anthropic_message;
    if (!r.on_device_available) r.on_device_available = apple_intelligence::is_available;
    if (!r.on_device) r.on_device = apple_intelligence::process_text;

    if (blank(transcription)) {
        log::debug(kActionsTarget, "Post-processing skipped because the transcription is empty");
        return std::nullopt;
    }
    const settings::PostProcessProvider* provider = nullptr;
    for (const auto& p : s.post_process_providers)
        if (p.id == s.post_process_provider_id) {
            provider = &p;
            break;
        }
    if (!provider) {
        log::debug(kActionsTarget, "Post-processing enabled but no provider is selected");
        return std::nullopt;
    }
    bool allowed = false;
    // A list given by the caller replaces the built-in one rather than adding to it.
    if (r.allow_list.empty()) {
        for (auto id : post_process_allow_list()) allowed |= id == provider->id;
    } else {
        for (const auto& id : r.allow_list) allowed |= id == provider->id;
    }
    if (!allowed) {
        log::debug(kActionsTarget, "Post-processing skipped: provider '{}' is not allowed in this build", provider->id);
        return std::nullopt;
    }
    const auto model_it = s.post_process_models.find(provider->id);
    const std::string model = model_it == s.post_process_models.end() ? std::string() : model_it->second;
    // The on-device provider needs this setting too, since its token limit is read from it.
    if (blank(model)) {
        log::debug(kActionsTarget, "Post-processing skipped because provider '{}' has no model configured",
                   provider->id);
        return std::nullopt;
    }
    if (!s.post_process_selected_prompt_id) {
        log::debug(kActionsTarget, "Post-processing skipped because no prompt is selected");
        return std::nullopt;
    }
    const settings::LLMPrompt* prompt = nullptr;
    for (const auto& p : s.post_process_prompts)
        if (p.id == *s.post_process_selected_prompt_id) {
            prompt = &p;
            break;
        }
    if (!prompt) {
        log::debug(kActionsTarget, "Post-processing skipped because prompt '{}' was not found",
                   *s.post_process_selected_prompt_id);
        return std::nullopt;
    }
    if (blank(prompt->prompt)) {
        log::debug(kActionsTarget, "Post-processing skipped because the selected prompt is empty");
        return std::nullopt;
    }
    log::debug(kActionsTarget, "Starting LLM post-processing with provider '{}' (model: {})", provider->id, model);
    const auto key_it = s.post_process_api_keys.find(provider->id);
    // A missing key does not stop the request; it goes out with an empty one.
    const std::string key = key_it == s.post_process_api_keys.end() ? std::string() : key_it->second;
    const bool no_reasoning = provider->id == "custom" || provider->id == "openrouter";

    if (provider->supports_structured_output) {
        log::debug(kActionsTarget, "Using structured outputs for provider '{}'", provider->id);
        const std::string system = system_prompt_from_template(prompt->prompt);
        // Each way through this branch returns, so an on-device failure never leads to the plain
        // request below.
        if (provider->id == "apple_intelligence") {
            if (!r.on_device_available()) {
                log::debug(kActionsTarget, "Apple Intelligence selected but not currently available on this device");
                return std::nullopt;
            }
            auto answer = r.on_device(system, transcription, token_limit(model));
            if (!answer) {
                log::error(kActionsTarget, "Apple Intelligence post-processing failed: {}", answer.error());
                return std::nullopt;
            }
            if (blank(*answer)) {
                log::debug(kActionsTarget, "Apple Intelligence returned an empty response");
                return std::nullopt;
            }
            std::string out = strip_invisible_characters(*answer);
            log::debug(kActionsTarget, "Apple Intelligence post-processing succeeded. Output length: {} chars",
                       out.size());
            return out;
        }
        auto answer = r.chat(*provider, key, model, transcription, system, transcription_schema(), no_reasoning);
        // A failed request falls through to the plain one, while a successful answer without
        // content ends the work here.
        if (!answer) {
            log::warn(kActionsTarget, "Structured output failed for provider '{}': {}. Falling back to legacy mode.",
                      provider->id, answer.error());
        } else if (!*answer) {
            log::error(kActionsTarget, "LLM API response has no content");
            return std::nullopt;
        } else {
            // Reasoning ahead of the object would make the whole answer invalid JSON, so it is cut
            // before parsing. `body` points into `answer`, which outlives it.
            const std::string_view body = strip_think_block(**answer);
            const nlohmann::json parsed = platform::parse_json_or_discarded(body);
            const bool has_text = parsed.is_object() && parsed.contains("transcription") &&
                                  parsed["transcription"].is_string();
            if (has_text) {
                std::string out = strip_invisible_characters(parsed["transcription"].get<std::string>());
                log::debug(kActionsTarget,
                           "Structured output post-processing succeeded for provider '{}'. Output length: {} chars",
                           provider->id, out.size());
                return out;
            }
            // An answer that is not the asked-for object may be an
            // explanation rather than a transcript: the plain request decides.
            if (parsed.is_discarded())
                log::error(kActionsTarget, "Failed to parse structured output JSON: {}. Falling back to legacy mode.",
                           "the answer is not JSON");
            else
                log::error(kActionsTarget, "Structured output response missing 'transcription' field");
        }
    }

    // The plain request puts instructions and transcription into one message, with neither system
    // prompt nor schema.
    const std::string filled = prompt_from_template(prompt->prompt, transcription);
    log::debug(kActionsTarget, "Processed prompt length: {} chars", filled.size());
    // The provider's API format matters only here; the structured request above goes through
    // `chat` whatever the format.
    llm_client::Answer answer = provider->api_format == settings::PostProcessApiFormat::Anthropic
                                    ? r.messages(*provider, key, model, filled)
                                    : r.chat(*provider, key, model, filled, std::nullopt, std::nullopt, no_reasoning);
    if (!answer) {
        log::error(kActionsTarget,
                   "LLM post-processing failed for provider '{}': {}. Falling back to original transcription.",
                   provider->id, answer.error());
        return std::nullopt;
    }
    if (!*answer) {
        log::error(kActionsTarget, "LLM API response has no content");
        return std::nullopt;
    }
    std::string out = strip_invisible_characters(strip_think_block(**answer));
    log::debug(kActionsTarget, "LLM post-processing succeeded for provider '{}'. Output length: {} chars",
               provider->id, out.size());
    return out;
}

// Returns the text to use, the rewritten text and the prompt behind it. When nothing was requested
// or no rewrite came, the first is the input and the other two are empty; otherwise the first two
// are equal.
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> apply_post_processing(
    const std::string& text, const settings::AppSettings& settings, bool requested, const PostProcessRoutes& routes) {
    if (!requested) return {text, std::nullopt, std::nullopt};
    auto post = post_process_transcription(text, settings, routes);
    if (!post) return {text, std::nullopt, std::nullopt};
    std::optional<std::string> prompt;
    if (settings.post_process_selected_prompt_id)
        for (const auto& p : settings.post_process_prompts)
            if (p.id == *settings.post_process_selected_prompt_id) {
                // This is the template as stored, with its placeholder, not the filled prompt.
                // Taking the first match, as `post_process_transcription` does, makes it the same
                // prompt that was used.
                prompt = p.prompt;
                break;
            }
    return {*post, post, prompt};
}

}  // namespace actions
