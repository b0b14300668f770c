#pragma once
// The application side of the on-device model bridge.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace apple_intelligence {

// Whether the bridge reports the model as usable (never in this build).
bool is_available();
// One request through the bridge; blocks for the call.
std::expected<std::string, std::string> process_text(std::string_view system_prompt, std::string_view user_content,
                                                     std::int32_t max_tokens);

}  // namespace apple_intelligence

namespace apple_intelligence::commands {
// `check_apple_intelligence_available`.
bool check_apple_intelligence_available();
}  // namespace apple_intelligence::commands
