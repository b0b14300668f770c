#pragma once
// The read-only context server on standard input and output: JSON-RPC 2.0,
// one message per line, four meeting tools, answering only while local
// access is on in "mcp/tilgang.json".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvi/mcp/kilde.h"

namespace sorvi::mcp::server {

using Json = nlohmann::json;  // objects are sorted maps

inline constexpr std::size_t kLineLimit = 1'048'576;
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Serves until standard input ends or local access is off; the exit status.
int run(const std::optional<std::filesystem::path>& data_dir);
// The same on the given descriptors (tests).
int serve(const std::filesystem::path& data, int in_fd, int out_fd);

std::optional<Json> handle_message(const std::filesystem::path& data, const Json& message);
Json error_response(const Json& id, int code, std::string_view message);
Json result_response(const Json& id, Json result);
Json tool_definition(std::string_view name, std::string_view title, std::string_view description, Json input_schema);
Json filter_properties();
Json tool_definitions();

// ---- tools ------------------------------------------------------------------

// The result of a tools/call, or none for a name that is none of the tools.
std::optional<Json> call_tool(const std::filesystem::path& data, std::string_view name, const Json& arguments);

struct Filter {
    std::optional<std::string> from, to, folder, query;
    std::optional<std::uint64_t> limit;
};

struct Date {
    int y = 0, m = 0, d = 0;
    auto operator<=>(const Date&) const = default;
};

struct ResolvedFilter {
    // Any folder, no folder found, or one folder id.
    enum class Kind { any, none, one } kind = Kind::any;
    std::string folder;
    std::optional<Date> from, to;
};

// The filter with its folder found in the list, or the "bad date" message.
std::variant<ResolvedFilter, std::string> resolve_filter(const Filter& f, const std::vector<kilde::Folder>& folders);
std::vector<std::string> query_words(std::string_view text);
// "YYYY-MM-DD" (one-digit month and day taken too); none when it names no day.
std::optional<Date> parse_date(std::string_view text);
// The snippet around the first occurrence of `word` in `lowered` (the lower-cased `text`).
std::string snippet(std::string_view text, std::string_view lowered, std::string_view word);

}  // namespace sorvi::mcp::server
