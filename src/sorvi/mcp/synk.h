#pragma once
// The minutes sync's rows: one per finished meeting with minutes of the
// signed-in account, each with the fingerprint of its compact JSON.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvi::mcp::synk {

inline constexpr std::string_view kLogTarget = "orvik_app_lib::sorvi::mcp::synk";

struct LocalRow {
    std::string mote_id;
    std::string fingerprint;  // SHA-256 of the compact row, 64 lower-case hex digits
    nlohmann::json row;       // members sorted
};

std::vector<LocalRow> build_rows(const std::filesystem::path& data, const std::string& user_id, bool with_transcript);

// RFC 3339 in UTC with "+00:00", milliseconds only when not zero; "" beyond any date.
std::string utc_time_text(std::int64_t unix_ms);
std::string fingerprint(const nlohmann::json& row);

}  // namespace sorvi::mcp::synk
