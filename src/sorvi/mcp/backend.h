#pragma once
// Requests of the context server to the hosted back end (tables and remote
// procedures), through the client of the notes-sync purpose.
#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace sorvi::mcp {

struct Backend {
    std::string project_url;  // the part before "/rest/v1/..."
    std::string publishable_key;
};

struct BackendReply {
    long status = 0;
    std::string body;
};

enum class BackendFailure { network, server };

// `path` starts with "/rest/v1/" and carries its encoded query. Sends
// `apikey` and the bearer token; a refused or unparsable address sends nothing.
std::expected<BackendReply, BackendFailure> send(const Backend& b, const std::string& method, const std::string& path,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 std::string body, const std::string& token,
                                                 std::chrono::milliseconds timeout);

// application/x-www-form-urlencoded text of one value.
std::string form_value(std::string_view v);

}  // namespace sorvi::mcp
