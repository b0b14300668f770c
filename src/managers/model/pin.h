#pragma once
// Pins of hub files this build does not pin itself: the commit and the
// SHA-256 the hub names for a file at the repository's current revision,
// resolved once with a HEAD on /<repo>/resolve/main/<file> and recorded
// beside the model as "<file>.pin", so every later fetch, resume and check
// of that file works against the same commit and digest.
//
// The hub publishes a large (LFS) file's SHA-256 as its entity tag
// (x-linked-etag, else etag); a file whose tag is anything else (a git blob
// id) cannot be verified and is refused.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sorvi/net/client.h"
#include "user_errors/user_errors.h"

namespace platform::system {
class Environment;
}

namespace managers::model {

// A header's value when it is printable ASCII; none when absent.
std::expected<std::optional<std::string>, std::string> hub_header_text(const sorvi::net::Response& r,
                                                                       std::string_view name);

// The commit (x-repo-commit, 40 hex digits) and the entity tag
// (x-linked-etag, else etag; quotes dropped, letters and digits only) that
// an answer of the hub names for a file.
struct HubFileHeaders {
    std::string commit;
    std::string etag;
};
std::expected<HubFileHeaders, std::string> read_hub_file_headers(const sorvi::net::Response& r);

struct HubPin {
    std::string repo;
    std::string file;
    std::string revision;  // 40 lower-case hex digits
    std::string sha256;    // 64 lower-case hex digits
    std::uint64_t bytes = 0;
    bool operator==(const HubPin&) const = default;
};

bool is_commit(std::string_view s);
bool is_sha256(std::string_view s);

// "<model>.pin"
std::filesystem::path pin_path(const std::filesystem::path& model);
// The recorded pin of the model file, when one for this repository and file
// reads back whole.
std::optional<HubPin> read_pin(const std::filesystem::path& model, std::string_view repo, std::string_view file);
std::expected<void, std::string> write_pin(const std::filesystem::path& model, const HubPin& pin);

// The pin of a file fetched by its name from the product's model-file host,
// which names no digest: the SHA-256 and size of its first download,
// recorded beside it as "<model>.pin", which every later download of the
// name must match. None when none reads back whole.
struct FilePin {
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t bytes = 0;
    bool operator==(const FilePin&) const = default;
};
std::optional<FilePin> read_file_pin(const std::filesystem::path& model);
std::expected<void, std::string> write_file_pin(const std::filesystem::path& model, const FilePin& pin);

// The hub's address for downloads: HF_ENDPOINT when set, else `fallback`
// (no trailing slash).
std::string hub_endpoint(const platform::system::Environment& env, std::string_view fallback);
// The hosts in force for requests to that endpoint: its own host admitted
// for model downloads.
sorvi::net::NetHosts hub_hosts(std::string_view endpoint);

struct PinRequest {
    std::string endpoint;  // the hub, no trailing slash
    std::string repo;
    std::string file;
    // The size this build expects, used when the hub names none.
    std::optional<std::uint64_t> expected_bytes;
    std::chrono::milliseconds timeout{60'000};
};

// HEAD <endpoint>/<repo>/resolve/main/<file> with a client that follows no
// redirects: the hub's commit, SHA-256 and size of the file. The texts of
// the refusals begin "hub metadata: ".
std::expected<HubPin, user_errors::DownloadError> resolve_pin(const sorvi::net::Client& client, const PinRequest& request);

// The pin recorded beside `model`, else one resolved from the hub and
// recorded there (a pin that cannot be recorded is not used).
std::expected<HubPin, user_errors::DownloadError> pin_for(const sorvi::net::Client& client, const PinRequest& request,
                                                          const std::filesystem::path& model);

}  // namespace managers::model
