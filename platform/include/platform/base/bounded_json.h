#pragma once
// JSON from outside read with the library's parser under the nesting bound
// of json_depth.h: a text nested deeper ends the parse at the level past
// the bound, so reading it costs time and memory linear in its size.
#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

#include "platform/base/json_depth.h"

namespace platform {

enum class JsonFault { Malformed, TooDeep };

std::expected<nlohmann::json, JsonFault> parse_bounded_json(std::string_view text);

// As nlohmann::json::parse(text, nullptr, false): a discarded value when the
// text is not JSON, or nests too deep.
nlohmann::json parse_json_or_discarded(std::string_view text);
// The same with the caller's own callback, which sees every event the bound lets through.
nlohmann::json parse_json_or_discarded(std::string_view text, const nlohmann::json::parser_callback_t& also);

}  // namespace platform
