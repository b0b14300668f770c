#pragma once
// Outside services run on this machine instead, for the tests of the whole
// program: a test starts a back end or a release host locally and points
// the program's test build (vokra-test-app, which links
// tests/test_build/local_services.cpp) at it with SORVI_BACKEND_URL, or
// SORVI_RELEASE_URL together with SORVI_RELEASE_KEY. The shipped program
// never reads them: its account server and release source are its own.
// Only http(s) addresses on the loopback interface are taken.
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
// The services the process environment names.
LocalServices local_services_from_environment();

// Where this build of the program takes local services from: nowhere
// unless a test build set a source before main.
using LocalServicesSource = LocalServices (*)();
void set_local_services_source(LocalServicesSource source);
LocalServices local_services_of_this_build();

// Set once at start-up, before any service is reached; empty until then.
void set_local_services(LocalServices services);
LocalServices local_services();

}  // namespace sorvi::net
