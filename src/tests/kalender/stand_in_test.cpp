// The calendar's stand-in providers for tests of the whole program: which
// files are taken, and that a taken one leads the providers' own https
// addresses to the loopback port with only its root trusted.
#include <gtest/gtest.h>

#include "fakes/calendar_fake.h"
#include "platform/base/private_file.h"
#include "platform/testing/temp_dir.h"
#include "sorvi/kalender/stand_in.h"

namespace {

using namespace sorvi::kalender;

const char* kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// clients is pasted in as raw JSON, so it must already be a valid array. connect goes between
// quotes unescaped and must hold no quote or backslash. pem passes through dump(), because its
// line breaks are not allowed raw inside a JSON string.
std::string file_with(const std::string& clients, const std::string& connect, const std::string& pem) {
    return R"({"clients":)" + clients + R"(,"connect":")" + connect + R"(","root_certificates":)" +
           nlohmann::json(pem).dump() + "}";
}

TEST(CalendarStandIn, OnlyALoopbackPortWithARootAndNamedClientsIsTaken) {
    const std::string google = R"([{"leverandor":"google","client_id":"g","client_secret":"s"}])";
    // refusal is the part of the error that must appear. A missing port and port 0 share the text
    // for a foreign host, and a name that merely starts with localhost counts as foreign too.
    struct Case {
        std::string what, text;
        std::string refusal;  // empty: taken
    } cases[] = {
        {"loopback v4", file_with(google, "127.0.0.1:4443", kPem), ""},
        {"loopback v6", file_with(google, "[::1]:4443", kPem), ""},
        {"another host", file_with(google, "10.0.0.2:4443", kPem), "connect is not a loopback address"},
        {"a name", file_with(google, "localhost.evil.example:4443", kPem), "connect is not a loopback address"},
        {"no port", file_with(google, "127.0.0.1", kPem), "connect is not a loopback address"},
        {"port 0", file_with(google, "127.0.0.1:0", kPem), "connect is not a loopback address"},
        {"no root", file_with(google, "127.0.0.1:4443", "not a certificate"), "no root certificate"},
        {"an empty id", file_with(R"([{"leverandor":"microsoft","client_id":""}])", "127.0.0.1:4443", kPem),
         "an empty client id"},
        {"an unknown provider", file_with(R"([{"leverandor":"apple","client_id":"a"}])", "127.0.0.1:4443", kPem),
         "apple"},
        {"not JSON", "{", "unexpected end of input"},
    };
    platform::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = dir.path() / "stand-in.json";
        // All rows use one path, so each write must replace the file of the row before; the
        // assertion stops the test rather than let a row read old text.
        ASSERT_TRUE(platform::write_private_file(path, c.text));
        auto s = read_stand_in(path);
        // The empty text needs its own branch: find("") gives 0 and not npos, so the search below
        // would accept any error.
        if (c.refusal.empty()) {
            ASSERT_TRUE(s) << s.error();
            ASSERT_EQ(s->clients.size(), 1u);
            EXPECT_EQ(s->clients[0].client_id, "g");
            EXPECT_EQ(s->clients[0].client_secret, std::optional<std::string>("s"));
        } else {
            ASSERT_FALSE(s);
            EXPECT_NE(s.error().find(c.refusal), std::string::npos) << s.error();
        }
    }
    EXPECT_FALSE(read_stand_in(dir.path() / "missing.json"));
}

// The real providers' names, served by the scripted providers: a token
// request of the calendar reaches them through the stand-in and nowhere else.
TEST(CalendarStandIn, TheProvidersOwnAddressesReachTheLoopbackPort) {
    const sorvi::net::NetHosts real;
    calendar_fake::Providers providers({real.microsoft_sign_in, real.microsoft_graph, real.google_oauth, real.google_api});
    // The answer is scripted before the request is made; getting "a-9" back further down shows
    // that the reply came from here.
    providers.on_refresh({{200, R"({"access_token":"a-9","expires_in":60})"}});
    platform::testing::TempDir dir;
    const auto path = dir.path() / "stand-in.json";
    ASSERT_TRUE(platform::write_private_file(
        path, file_with(R"([{"leverandor":"microsoft","client_id":"m"}])",
                        "127.0.0.1:" + std::to_string(providers.port()), providers.root_pem())));
    auto s = read_stand_in(path);
    ASSERT_TRUE(s) << s.error();
    // A client entry without client_secret reads as absent, not as an empty string.
    EXPECT_EQ(s->clients[0].client_secret, std::nullopt);
    auto t = token_request(s->http, Leverandor::microsoft, {{"grant_type", "refresh_token"}, {"refresh_token", "r"}});
    ASSERT_TRUE(t) << t.error().debug();
    EXPECT_EQ(t->access_token, "a-9");
    // Asserted before forms()[0] is read, and it fixes the count that the refused request is
    // measured against.
    ASSERT_EQ(providers.forms().size(), 1u);
    EXPECT_EQ(calendar_fake::value_of(providers.forms()[0], "refresh_token"), "r");

    // Another root: the same port is refused by the certificate check.
    calendar_fake::Providers other({real.microsoft_sign_in, real.microsoft_graph, real.google_oauth, real.google_api});
    // Only the root differs from the first file; connect still names the port of the first
    // providers, so a refusal can't come from a dead port.
    ASSERT_TRUE(platform::write_private_file(
        path, file_with(R"([{"leverandor":"microsoft","client_id":"m"}])",
                        "127.0.0.1:" + std::to_string(providers.port()), other.root_pem())));
    auto wrong = read_stand_in(path);
    ASSERT_TRUE(wrong);
    auto refused = token_request(wrong->http, Leverandor::microsoft, {{"grant_type", "refresh_token"}});
    ASSERT_FALSE(refused);
    // The failure is of kind Network, since no HTTP answer was ever received.
    EXPECT_EQ(refused.error().kind, KallFeil::Kind::Network);
    // Still the one form from before: the connection ended before the second form was delivered.
    EXPECT_EQ(providers.forms().size(), 1u);
}

}  // namespace
