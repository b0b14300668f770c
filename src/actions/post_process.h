#pragma once
// Post-processing: a finished transcription rewritten by a language model
// after the user's chosen prompt. Never fails towards its caller: it gives a
// new text or nothing (the caller keeps the transcription), and logs why.
//
// Three routes, by the selected provider: the on-device model
// ("apple_intelligence"); a structured chat request asking for a JSON object
// {"transcription": ...}; and the plain request with the filled-in prompt
// (OpenAI chat or Anthropic Messages), also the structured route's fallback.
// A compiled allow-list of provider ids is tested first; it admits only the
// on-device provider.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm_client/llm_client.h"
#include "settings/app_settings.h"

namespace actions {

inline constexpr std::string_view kActionsTarget = "orvik_app_lib::actions";

// The provider ids this build lets post-process.
const std::vector<std::string_view>& post_process_allow_list();

// What post-processing reaches; the real client, bridge and allow-list by
// default.
struct PostProcessRoutes {
    std::vector<std::string> allow_list;  // empty: the compiled list
    std::function<llm_client::Answer(const settings::PostProcessProvider&, std::string key, std::string_view model,
                                     std::string user, std::optional<std::string> system,
                                     std::optional<nlohmann::json> schema, bool no_reasoning)>
        chat;
    std::function<llm_client::Answer(const settings::PostProcessProvider&, std::string key, std::string_view model,
                                     std::string prompt)>
        messages;
    std::function<bool()> on_device_available;
    std::function<std::expected<std::string, std::string>(std::string_view system, std::string_view user,
                                                          std::int32_t max_tokens)>
        on_device;
};

// The text, or nothing. Blocks for at most two requests.
std::optional<std::string> post_process_transcription(const std::string& transcription,
                                                      const settings::AppSettings& settings,
                                                      const PostProcessRoutes& routes = {});

// The post-processing step of a dictation or a job: when requested, the
// post-processed text; returns (final text, post-processed text, prompt
// template), the last two only when a text came back (the template only
// when the selected prompt exists).
std::tuple<std::string, std::optional<std::string>, std::optional<std::string>> apply_post_processing(
    const std::string& text, const settings::AppSettings& settings, bool requested,
    const PostProcessRoutes& routes = {});

// A leading "<think>...</think>" block (after leading white space) removed
// with the white space after it; otherwise the text unchanged.
std::string_view strip_think_block(std::string_view text);
// Without U+200B, U+200C, U+200D and U+FEFF.
std::string strip_invisible_characters(std::string_view text);
// The template with "${output}" removed, trimmed.
std::string system_prompt_from_template(std::string_view prompt_template);
// The template with every "${output}" replaced by the transcription.
std::string prompt_from_template(std::string_view prompt_template, std::string_view transcription);
// The JSON schema of the structured answer.
nlohmann::json transcription_schema();
// The on-device token limit from the model text (a signed 32-bit decimal,
// trimmed; 0 otherwise).
std::int32_t token_limit(std::string_view model);

}  // namespace actions
