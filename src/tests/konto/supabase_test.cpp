// The back-end request layer against the fake back end.
#include "sorvi/konto/supabase.h"

#include <gtest/gtest.h>

#include "fakes/backend_fake.h"

namespace {
using namespace std::chrono_literals;
using sorvi::konto::AuthError;
using sorvi::konto::Supabase;
using sorvi::konto::SupabaseError;
using K = SupabaseError::Kind;

// GoogleTest builds a new fixture for each test, so answers scripted in one test and requests
// recorded in it are never seen by the next. The fake has to be started before config() runs,
// because config() takes the address from it.
class Backend : public ::testing::Test {
protected:
    void SetUp() override { fake.start(); }
    // Starts from the build's own settings and replaces just the address and the timeout, so the
    // publishable key sent to the fake is the built-in one. The result is a plain value: a test
    // that needs other limits changes its copy before it constructs Supabase.
    sorvi::konto::KontoConfig config() {
        auto c = sorvi::konto::KontoConfig::from_build();
        c.project_url = fake.base();
        c.timeout = 2000ms;
        return c;
    }
    backend_fake::Backend fake;
};

TEST(BackendConfig, BuildDefaultsAndAddressJoining) {
    auto c = sorvi::konto::KontoConfig::from_build();
    EXPECT_EQ(c.publishable_key.size(), 46u);
    // The path in the project address is there to be dropped: url() keeps scheme and host and puts
    // the given path after them, so "/ignored/path" shows up in neither expected address.
    c.project_url = "https://prosjekt.example.no/ignored/path";
    Supabase s(c);
    EXPECT_EQ(s.url("/auth/v1/token"), "https://prosjekt.example.no/auth/v1/token");
    EXPECT_EQ(s.token_url("refresh_token"), "https://prosjekt.example.no/auth/v1/token?grant_type=refresh_token");
    // The address is parsed in the constructor, so a bad one fails there with
    // std::invalid_argument and not at the first request. FAIL() returns from the test without
    // throwing, so the catch below cannot swallow it.
    c.project_url = "ikke en adresse";
    try {
        Supabase bad(c);
        FAIL() << "an unparsable project address was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "PROJECT_URL is a valid URL");
    }
}

TEST_F(Backend, FixedHeadersWithAndWithoutBodyAndToken) {
    // Answers are registered by method and path; the braces hold the status, then the body.
    fake.script("GET", "/rest/v1/x", {200, "[]"});
    fake.script("POST", "/rest/v1/rpc/y", {204, ""});
    Supabase s(config());
    auto a = s.request("GET", s.url("/rest/v1/x"), std::nullopt, std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "[]");
    // The nested braces make a JSON object, {"a":1}, and not an array, because the inner pair
    // starts with a string. The exact body text is compared further down.
    auto b = s.post(s.url("/rest/v1/rpc/y"), nlohmann::json{{"a", 1}}, std::string("tok-123"));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 204);
    auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The fake lists requests in the order they came, so index 0 is the GET without body and token
    // and index 1 the POST with both.
    EXPECT_EQ(seen[0].header("apikey"), s.config().publishable_key);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // A request without a body still states a length of zero.
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_FALSE(seen[0].header("Authorization"));
    EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].body, R"({"a":1})");
}

// Pins how a status and body become an error. For 503 and 408 the status decides and the body is
// not used. For the rejected rows the code comes from error_code, then from error: a null
// error_code falls through to error, but an empty one ends the search with no code. An array is
// read by position. A wrong type, a repeated member, text after the object or a body that isn't
// JSON costs the code, never the status.
TEST(BackendErrors, ErrorAnswersReadAsTheirKindAndCode) {
    struct Case {
        int status;
        std::string body;
        SupabaseError want;
    };
    const Case cases[] = {
        {503, R"({"error_code":"invalid_grant"})", SupabaseError::unavailable(503)},
        {408, "", SupabaseError::unavailable(408)},
        {400, R"({"error_code":"invalid_credentials","error":"invalid_grant"})",
         SupabaseError::rejected(400, "invalid_credentials")},
        {400, R"({"error_code":"","error":"invalid_grant"})", SupabaseError::rejected(400, std::nullopt)},
        {400, R"({"error":"invalid_grant","msg":"x"})", SupabaseError::rejected(400, "invalid_grant")},
        {400, R"({"error_code":null,"error":"invalid_grant"})", SupabaseError::rejected(400, "invalid_grant")},
        {400, R"(["weak_password", null])", SupabaseError::rejected(400, "weak_password")},
        {400, R"({"error_code":5})", SupabaseError::rejected(400, std::nullopt)},
        {400, R"({"error_code":"a","error_code":"b"})", SupabaseError::rejected(400, std::nullopt)},
        {400, R"({"error_code":"a"} x)", SupabaseError::rejected(400, std::nullopt)},
        {404, "<html><body>Not found</body></html>", SupabaseError::rejected(404, std::nullopt)},
        {302, "", SupabaseError::rejected(302, std::nullopt)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sorvi::konto::error_from_response(c.status, c.body), c.want) << c.status << " " << c.body;
}

TEST(BackendErrors, TheThreeMappings) {
    // The expected values stand in the order mail, credential, code. The last is the result of
    // from_code_error, not the code carried inside the error.
    struct Case {
        SupabaseError e;
        AuthError mail, credential, code;
    };
    using A = AuthError;
    auto rej = [](int s, std::optional<std::string> c) { return SupabaseError::rejected(s, std::move(c)); };
    // The same error can mean three things: otp_disabled is denied when a mail is asked for,
    // server for a credential and wrong_code for a typed code. An unavailable 429 is a rate limit
    // while an unavailable 408 is a server fault. Names are matched with their case, so
    // Weak_Password gets the same answers as the unknown something_new.
    const Case cases[] = {
        {SupabaseError::network(), A::network, A::network, A::network},
        {SupabaseError::blocked(), A::internal, A::internal, A::internal},
        {SupabaseError::unavailable(429), A::rate_limited, A::rate_limited, A::rate_limited},
        {SupabaseError::unavailable(408), A::server, A::server, A::server},
        {SupabaseError::bad_response(), A::server, A::server, A::server},
        {rej(404, std::nullopt), A::server, A::server, A::wrong_code},
        {rej(500, std::nullopt), A::server, A::server, A::server},
        {rej(403, "something_new"), A::server, A::server, A::wrong_code},
        {rej(400, "invalid_credentials"), A::server, A::wrong_password, A::wrong_code},
        {rej(422, "otp_disabled"), A::denied, A::server, A::wrong_code},
        {rej(422, "validation_failed"), A::invalid_email, A::server, A::wrong_code},
        {rej(429, "over_request_rate_limit"), A::rate_limited, A::rate_limited, A::rate_limited},
        {rej(429, "over_email_send_rate_limit"), A::rate_limited, A::rate_limited, A::wrong_code},
        {rej(400, "email_address_not_authorized"), A::email_not_set_up, A::email_not_set_up, A::wrong_code},
        {rej(403, "session_expired"), A::server, A::wrong_code, A::wrong_code},
        {rej(422, "user_already_exists"), A::server, A::already_registered, A::wrong_code},
        {rej(422, "Weak_Password"), A::server, A::server, A::wrong_code},
        {rej(422, "same_password"), A::server, A::same_password, A::wrong_code},
    };
    // The diagnostic text is printed on a mismatch because it names the row; the enumeration
    // values alone would not.
    for (const auto& c : cases) {
        EXPECT_EQ(sorvi::konto::from_mail_error(c.e), c.mail) << c.e.diagnostic();
        EXPECT_EQ(sorvi::konto::from_credential_error(c.e), c.credential) << c.e.diagnostic();
        EXPECT_EQ(sorvi::konto::from_code_error(c.e), c.code) << c.e.diagnostic();
    }
    // The quotes belong to the expected text, since the value is written as a JSON string.
    EXPECT_EQ(strict_json::to_text(A::email_not_set_up), "\"email_not_set_up\"");
    EXPECT_EQ(rej(400, "x").diagnostic(), "Rejected { status: 400, code: Some(x) }");
}

TEST_F(Backend, RedirectComesBackAndForeignHostsAreBlocked) {
    // The third value is the content type of the answer.
    fake.script("POST", "/auth/v1/recover", {302, "", "text/plain"});
    Supabase s(config());
    // send_checked turns the 302 into an error instead of following it. The body is empty, so the
    // error carries no code.
    auto r = s.send_checked(s.url("/auth/v1/recover"), nlohmann::json::object(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), SupabaseError::rejected(302, std::nullopt));

    auto blocked = s.request("GET", "https://annen.example.com/auth/v1/user", std::nullopt, std::nullopt);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, K::Blocked);
    EXPECT_EQ(sorvi::konto::from_mail_error(blocked.error()), AuthError::internal);
    // The count is still the one POST from above: the request to the other host was stopped before
    // anything was sent to the fake.
    EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(Backend, SilentServerIsANetworkFailure) {
    // The fourth value holds the answer back for 1500 ms, far beyond the 200 ms the client is
    // given below.
    fake.script("POST", "/auth/v1/otp", {200, "{}", "application/json", 1500ms});
    auto c = config();
    c.timeout = 200ms;
    Supabase s(c);
    auto t0 = std::chrono::steady_clock::now();
    auto r = s.send_checked(s.url("/auth/v1/otp"), nlohmann::json::object(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::Network);
    // The limit lies between the client's 200 ms and the fake's 1500 ms. Staying under it shows
    // that the client gave up by itself, with a second to spare for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
}

TEST_F(Backend, FetchUserReadsTheRecordOrGivesBadResponse) {
    Supabase s(config());
    // Four answers for the same method and path are handed out in the order they were scripted,
    // one per call. The fetch_user calls below therefore depend on their order. The null email
    // here is accepted.
    fake.script("GET", "/auth/v1/user", {200, R"({"id":"u1","email":null,"user_metadata":{"fornavn":"Kari"}})"});
    fake.script("GET", "/auth/v1/user", {200, R"([1,2,3])"});
    fake.script("GET", "/auth/v1/user", {200, R"({"id":""})"});
    fake.script("GET", "/auth/v1/user", {401, R"({"error_code":"bad_jwt"})"});
    auto u = s.fetch_user("at");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->id, "u1");
    EXPECT_EQ(u->user_metadata->fornavn, "Kari");
    // An array where an object is due, and next an object with an empty id, both arrive with
    // status 200 and still count as bad answers.
    EXPECT_EQ(s.fetch_user("at").error().kind, K::BadResponse);
    EXPECT_EQ(s.fetch_user("at").error().kind, K::BadResponse);
    EXPECT_EQ(s.fetch_user("at").error(), SupabaseError::rejected(401, "bad_jwt"));
    EXPECT_EQ(fake.requests("/auth/v1/user").front().header("Content-Length"), "0");
}

// A sign-in whose answer holds more than a session ever does is refused
// unread, as a bad answer.
TEST_F(Backend, AnAnswerPastItsBoundIsABadResponse) {
    // The body is well-formed JSON, so its length of more than 8,000,000 characters is the reason
    // for the refusal, not its syntax.
    fake.script("POST", "/auth/v1/token",
                {200, R"({"access_token":")" + std::string(8'000'000, 'a') + R"(","token_type":"bearer"})"});
    Supabase s(config());
    auto a = s.post(s.token_url("password"), nlohmann::json{{"email", "kari@example.no"}, {"password", "hemmelig"}},
                    std::nullopt);
    // Prints the size alone on failure; the body itself would flood the log.
    ASSERT_FALSE(a) << a->body.size();
    EXPECT_EQ(a.error().kind, K::BadResponse);
}

TEST(BackendTokens, SessionAnswersAreReadStrictly) {
    using sorvi::konto::parse_token_response;
    // An unknown member is skipped, and members may come in any order.
    auto ok = parse_token_response(
        R"({"expires_in":3600,"access_token":"a","refresh_token":"r","extra":1,"user":{"id":"u","email":"e@x.no"}})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->expires_in, 3600);
    EXPECT_EQ(ok->user->email, "e@x.no");
    // One fault per text: an empty access token, no refresh token, a user with an empty id, a
    // number given as a string, and a repeated member.
    for (std::string bad : {R"({"access_token":"","refresh_token":"r"})", R"({"access_token":"a"})",
                            R"({"access_token":"a","refresh_token":"r","user":{"id":""}})",
                            R"({"access_token":"a","refresh_token":"r","expires_in":"1"})",
                            R"({"access_token":"a","access_token":"b","refresh_token":"r"})"})
        EXPECT_EQ(parse_token_response(bad).error().kind, K::BadResponse) << bad;
}

// The https-only client of the real back end, against the fake over TLS
// under the back end's own (test) host name.
TEST(BackendTls, HttpsClientReachesTheNamedHost) {
    const std::string host = "backend.vokra.test";
    net_test::SelfSigned cert(host);
    backend_fake::Backend fake(cert);
    fake.start();
    // With a user registered, the fake answers the sign-in and the user lookup itself, so nothing
    // is scripted here.
    auto user = fake.add_user("ola@example.no", "pw-tls-1");
    // A copy of the current hosts with the back end's name exchanged. The scoped object is
    // declared before the client, so it is destroyed after it.
    auto hosts = *sorvi::net::current_hosts();
    hosts.backend = host;
    net_test::ScopedHosts scoped(hosts);
    auto c = sorvi::konto::KontoConfig::from_build();
    c.project_url = "https://" + host + ":" + std::to_string(fake.port());
    // The entry has the form host:port:address and sends the test name to the loopback address
    // without a DNS lookup. The URL keeps the name, which is what the certificate was made for.
    c.resolve = {host + ":" + std::to_string(fake.port()) + ":127.0.0.1"};
    // The certificate is self-signed, so it has to be given as its own root for the TLS check to
    // pass.
    c.root_certificates_pem = cert.pem;
    Supabase s(c);
    auto a = s.post(s.token_url("password"), nlohmann::json{{"email", user.email}, {"password", user.password}},
                    std::nullopt);
    ASSERT_TRUE(a) << a.error().diagnostic();
    EXPECT_EQ(a->status, 200);
    auto t = sorvi::konto::parse_token_response(a->body);
    ASSERT_TRUE(t);
    // Uses the token from the sign-in, so the matching email ties both requests to the same user.
    auto u = s.fetch_user(t->access_token);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->email, user.email);
    // Plain http to that (non-loopback) name is refused before sending.
    auto plain = s.request("GET", "http://" + host + ":" + std::to_string(fake.port()) + "/auth/v1/user",
                           std::nullopt, std::nullopt);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, K::Blocked);
}

}  // namespace
