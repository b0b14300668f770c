#pragma once
// Stand-in calendar providers for tests of the whole program. A build has
// no client ids by default, so a test that connects a calendar through the
// running program starts the program's test build (vokra-test-app, which
// links tests/test_build/calendar_stand_in.cpp) and names a file in the
// environment variable VOKRA_CALENDAR_STAND_IN; the shipped program never
// reads it:
//
//   {"clients": [{"leverandor": "google", "client_id": "test", "client_secret": null}],
//    "connect": "127.0.0.1:40123",
//    "root_certificates": "-----BEGIN CERTIFICATE-----\n..."}
//
// The calendar then offers those clients, and every calendar request (still
// addressed to the providers' own https hosts and checked by the same host
// policy) connects to that loopback port and trusts only that root. The
// consent page is opened in the system browser as always. Any other
// connect address, or a file that does not read, leaves the build's own
// clients and the real providers in place.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvi/kalender/oauth.h"

namespace sorvi::kalender {

inline constexpr std::string_view kStandInVariable = "VOKRA_CALENDAR_STAND_IN";

struct StandIn {
    std::vector<Klient> clients;
    Http http;
    std::string connect;  // "127.0.0.1:<port>"
};

// The stand-in the file describes, or why it is refused.
std::expected<StandIn, std::string> read_stand_in(const std::filesystem::path& file);

// The stand-in named by the environment, when there is one and it reads
// (a refused one is logged).
std::optional<StandIn> stand_in_from_environment();

// Where this build of the program takes stand-in providers from: nowhere
// unless a test build set a source before main.
using StandInSource = std::optional<StandIn> (*)();
void set_stand_in_source(StandInSource source);
std::optional<StandIn> stand_in_of_this_build();

}  // namespace sorvi::kalender
