#pragma once
// JSON helpers of the layer's records.
#include <optional>

#include <nlohmann/json.hpp>

namespace input {

// The value, or null.
template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// An ordered record as the event emitter takes it.
inline nlohmann::json plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

}  // namespace input
