#pragma once
// The minutes providers: the product's route "/v1/referat" and the outside
// provider's Messages interface.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sorvi/mote/referat/sky/sky.h"

namespace sorvi::mote::referat::sky::leverandor {

inline constexpr const char* kLogTarget = "orvik_app_lib::sorvi::mote::referat::sky::leverandor";

// The answer of "/v1/referat" as the cloud client reads it.
struct SkyRef {
    nlohmann::json referat;
    std::uint64_t inn = 0;
    std::uint64_t ut = 0;
    std::string prompt;
};

// One "/v1/referat" request with the user text: the answer, or the cloud
// error's code ("ingen_konto", "adresse", "for_lang", "tidsavbrudd", "nett",
// "http_<status>", "format"). The meeting job binds it to the cloud client's
// referat call with its request context.
using ReferatCall = std::function<std::expected<SkyRef, std::string>(std::string_view user)>;

// The product route. It takes only the standard prompt and schema.
class SkyLeverandor final : public MinutesProvider {
 public:
    explicit SkyLeverandor(ReferatCall call) : call_(std::move(call)) {}
    std::expected<ProviderAnswer, SkyError> kall(const MinutesRequest& request) override;
    // The code of the latest failed call's cloud error, if any.
    std::optional<std::string> last_error() const;

 private:
    ReferatCall call_;
    mutable std::mutex mutex_;
    std::optional<std::string> last_error_;
};

// The error kind and detail of a cloud error code.
SkyError error_of(std::string_view code);

inline constexpr std::string_view kClaudeModel = "claude-sonnet-5-5";
inline constexpr std::string_view kAnthropicVersion = "2026-10-21";

// The direct route with the user's own key.
class ClaudeLeverandor final : public MinutesProvider {
 public:
    ClaudeLeverandor(std::string key, std::string address, std::chrono::milliseconds timeout)
        : key_(std::move(key)), address_(std::move(address)), timeout_(timeout) {}
    std::expected<ProviderAnswer, SkyError> kall(const MinutesRequest& request) override;

 private:
    std::string key_, address_;
    std::chrono::milliseconds timeout_;
};

// The Messages request body, the schema inserted as it stands.
std::string messages_body(const MinutesRequest& request);
// Reads a Messages answer body (status 200) into the answer and its counts.
std::expected<ProviderAnswer, SkyError> read_messages(const nlohmann::json& body);

}  // namespace sorvi::mote::referat::sky::leverandor
