#pragma once
// The minutes' request to the local model server: one answer that follows a
// JSON schema. It waits for the request lock itself (polling every 20 ms,
// at most 900 s in all) and parses the answer's content as JSON.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sorvi/polish/sidecar/sidecar.h"

namespace polish::sidecar {

// The request body, written as text: the schema is inserted as it stands.
std::string prebuilt_body(std::string_view system, std::string_view user, std::string_view schema,
                          std::uint32_t max_tokens);

// Errors: "stopped" (the go-on check said no), "parse_error" (the content is
// not JSON), "no content", or the debug rendering of the exchange's
// SidecarError ("Timeout", Request("not ready"), Request("http 503"), ...).
std::expected<nlohmann::json, std::string> chat_prebuilt(Sidecar& server, const std::function<bool()>& go_on,
                                                          std::string_view system, std::string_view user,
                                                          std::string_view schema, std::uint32_t max_tokens);

}  // namespace polish::sidecar
