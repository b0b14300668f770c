#pragma once
// Outside services run on this machine instead: a developer (or a test) can
// start a back end or a release host locally and point the program at it
// with SORVI_BACKEND_URL, or SORVI_RELEASE_URL together with
// SORVI_RELEASE_KEY. Only http(s) addresses on the loopback interface are
// taken, so the environment can never send an account's secrets, or take a
// release, from anywhere but the local machine.
#include <optional>
#include <string>
#include <vector>

#include "platform/system/environment.h"

namespace sorvi::net {

inline constexpr std::string_view kBackendVariable = "SORVI_BACKEND_URL";
inline constexpr std::string_view kReleaseVariable = "SORVI_RELEASE_URL";
inline constexpr std::string_view kReleaseKeyVariable = "SORVI_RELEASE_KEY";

struct LocalServices {
    std::optional<std::string> backend;           // the project address, no path
    std::optional<std::string> release_manifest;  // the address of latest.json
    std::optional<std::string> release_key;       // a minisign public-key file, base64
    // Why a variable was not taken (for the log, once logging runs).
    std::vector<std::string> refused;
};

LocalServices read_local_services(const platform::system::Environment& env);

// Set once at start-up, before any service is reached; empty until then.
void set_local_services(LocalServices services);
LocalServices local_services();

}  // namespace sorvi::net
