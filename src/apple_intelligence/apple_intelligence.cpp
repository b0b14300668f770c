/*
 * Sends one request to the C bridge of the on-device model and turns the answer into a text or an
 * error. What comes back is copied as valid UTF-8 before the bridge's response is freed.
 */
#include "apple_intelligence/apple_intelligence.h"

#include <fmt/format.h>

#include "platform/apple_intelligence/bridge.h"
#include "utils/text.h"

namespace apple_intelligence {
namespace {

std::string decode_lossy(const char* text) { return utils::to_valid_utf8(std::string_view(text)); }

}  // namespace

bool is_available() { return is_apple_intelligence_available() == 1; }

std::expected<std::string, std::string> process_text(std::string_view system_prompt, std::string_view user_content,
                                                     std::int32_t max_tokens) {
    // The bridge takes C strings, which end at the first nul, so a text holding one would be cut
    // short unnoticed. A nul after "ab" is refused with position 2.
    for (const std::string_view text : {system_prompt, user_content})
        if (const auto nul = text.find('\0'); nul != std::string_view::npos)
            return std::unexpected(fmt::format("nul byte found in provided data at position: {}", nul));
    const std::string system(system_prompt), user(user_content);
    AppleLLMResponse* r = process_text_with_system_prompt_apple(system.c_str(), user.c_str(), max_tokens);
    if (r == nullptr) return std::unexpected(std::string("Null response from Apple LLM"));
    std::expected<std::string, std::string> out;
    if (r->success == 1) {
        // Success without a text counts as an empty answer, not as an error.
        out = r->response ? decode_lossy(r->response) : std::string();
    } else {
        out = std::unexpected(r->error_message ? decode_lossy(r->error_message) : std::string("Unknown error"));
    }
    // Must come after the copies above, as both texts are read from the response.
    free_apple_llm_response(r);
    return out;
}

}  // namespace apple_intelligence

namespace apple_intelligence::commands {
bool check_apple_intelligence_available() { return is_available(); }
}  // namespace apple_intelligence::commands
