/*
 * Parses JSON text under a nesting limit and reports failure either as a JsonFault or, for callers
 * that do not need the reason, as nlohmann's discarded value; both forms go through
 * parse_bounded().
 */
#include "platform/base/bounded_json.h"

namespace platform {

namespace {

struct TooDeep {};

std::expected<nlohmann::json, JsonFault> parse_bounded(std::string_view text,
                                                        const nlohmann::json::parser_callback_t* also) {
    try {
        auto v = nlohmann::json::parse(
            text,
            [also](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
                const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                                   event == nlohmann::json::parse_event_t::array_start;
                // The outermost container arrives with depth 0, so kJsonDepthLimit levels pass and
                // the next one throws. Throwing ends the parse at once, where returning false
                // would only drop that value and read on.
                if (opens && static_cast<std::size_t>(depth) >= kJsonDepthLimit) throw TooDeep{};
                return !also || (*also)(depth, event, parsed);
            },
            false);
        // With exceptions off, a syntax error shows only as a discarded value.
        if (v.is_discarded()) return std::unexpected(JsonFault::Malformed);
        return v;
    } catch (const TooDeep&) {
        return std::unexpected(JsonFault::TooDeep);
    }
}

nlohmann::json or_discarded(std::expected<nlohmann::json, JsonFault> v) {
    return v ? std::move(*v) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace

std::expected<nlohmann::json, JsonFault> parse_bounded_json(std::string_view text) {
    return parse_bounded(text, nullptr);
}

nlohmann::json parse_json_or_discarded(std::string_view text) { return or_discarded(parse_bounded(text, nullptr)); }

nlohmann::json parse_json_or_discarded(std::string_view text, const nlohmann::json::parser_callback_t& also) {
    return or_discarded(parse_bounded(text, &also));
}

}  // namespace platform
