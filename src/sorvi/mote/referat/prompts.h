#pragma once
// The five requests of the local minutes builder: fixed Norwegian system
// prompts and the JSON schemas the answers must follow, sent byte for byte.
#include <cstdint>
#include <string_view>

namespace sorvi::mote::referat::prompts {

extern const std::string_view MAP_PROMPT;
extern const std::string_view MAP_SCHEMA;
extern const std::string_view WINDOW_PROMPT;
extern const std::string_view WINDOW_SCHEMA;
extern const std::string_view FIX_PROMPT;
extern const std::string_view FIX_SCHEMA;
extern const std::string_view TOPIC_PROMPT;
extern const std::string_view TOPIC_SCHEMA;
extern const std::string_view SUMMARY_PROMPT;
extern const std::string_view SUMMARY_SCHEMA;

inline constexpr std::uint32_t MAP_TOKENS = 3000;
inline constexpr std::uint32_t WINDOW_TOKENS = 800;
inline constexpr std::uint32_t FIX_TOKENS = 2000;
inline constexpr std::uint32_t TOPIC_TOKENS = 2000;
inline constexpr std::uint32_t SUMMARY_TOKENS = 600;

}  // namespace sorvi::mote::referat::prompts
