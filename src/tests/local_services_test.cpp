// Services moved onto this machine through the environment: only loopback
// addresses are taken, and each refusal says why.
#include <gtest/gtest.h>

#include "platform/system/environment.h"
#include "sorvi/net/local_services.h"

namespace {

using sorvi::net::read_local_services;

// A refused address leaves the setting empty and adds one entry to the refusals.
TEST(LocalServices, OnlyLoopbackAddressesAreTaken) {
    struct Case {
        const char* backend;
        std::optional<std::string> taken;
    };
    // A lone trailing slash is accepted and trimmed from the stored address, while a longer path,
    // a user name or another scheme is refused even on loopback.
    const Case cases[] = {
        {"http://127.0.0.1:5432", "http://127.0.0.1:5432"},
        {"http://127.0.0.1:5432/", "http://127.0.0.1:5432"},
        {"https://localhost:8443", "https://localhost:8443"},
        {"http://[::1]:9000", "http://[::1]:9000"},
        {"https://backend.vokra.no", std::nullopt},  // not this machine
        {"http://10.0.0.2:80", std::nullopt},
        {"http://user:pw@127.0.0.1:80", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"http://127.0.0.1:80/rest", std::nullopt},  // a project address has no path
        {"not an address", std::nullopt},
    };
    for (const auto& c : cases) {
        platform::system::FakeEnvironment env{{"SORVI_BACKEND_URL", c.backend}};
        const auto s = read_local_services(env);
        EXPECT_EQ(s.backend, c.taken) << c.backend;
        EXPECT_EQ(s.refused.size(), c.taken ? 0u : 1u) << c.backend;
    }
    // An unset variable simply leaves the backend empty.
    EXPECT_FALSE(read_local_services(platform::system::FakeEnvironment{}).backend);
}

// Manifest address and key are taken together or not at all. Unlike the backend address, this one
// may have a path.
TEST(LocalServices, AReleaseHostNeedsItsKey) {
    const std::string manifest = "http://127.0.0.1:7000/stabil/latest.json";
    auto s = read_local_services(platform::system::FakeEnvironment{{"SORVI_RELEASE_URL", manifest}});
    EXPECT_FALSE(s.release_manifest);
    ASSERT_EQ(s.refused.size(), 1u);
    // The refusal names the variable that was ignored and the one that is missing.
    EXPECT_EQ(s.refused[0], "SORVI_RELEASE_URL ignored: SORVI_RELEASE_KEY is not set");
    s = read_local_services(
        platform::system::FakeEnvironment{{"SORVI_RELEASE_URL", manifest}, {"SORVI_RELEASE_KEY", "a2V5"}});
    EXPECT_EQ(s.release_manifest, manifest);
    EXPECT_EQ(s.release_key, "a2V5");
    s = read_local_services(platform::system::FakeEnvironment{
        {"SORVI_RELEASE_URL", "https://oppdatering.vokra.no/latest.json"}, {"SORVI_RELEASE_KEY", "a2V5"}});
    // The address is not loopback, so the key is dropped along with it although it was given.
    EXPECT_FALSE(s.release_manifest);
    EXPECT_FALSE(s.release_key);
}

}  // namespace
