#pragma once
// The back-end request layer: every request to the hosted back end (its
// authentication under "/auth/v1/", tables under "/rest/v1/", procedures
// under "/rest/v1/rpc/") goes through a Supabase object. It joins API paths
// to the project address, sends one request with the fixed headers and a
// 15-second limit, and reads failed answers into SupabaseError. The calls
// block their thread: account code runs them on the runtime's blocking pool.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict.h"
#include "sorvi/net/client.h"
#include "sorvi/net/url.h"

namespace sorvi::konto {

// Where the back end is and how to reach it. The defaults are the build
// settings; tests point it at their fake.
struct KontoConfig {
    std::string project_url;      // https address without a path
    std::string publishable_key;  // sent as `apikey`
    std::string apple_prefix;     // the start of Apple's sign-in page ("https://host/")
    std::chrono::milliseconds timeout{15'000};
    std::vector<std::string> resolve;  // "host:port:address", for tests over TLS
    std::string root_certificates_pem;

    static KontoConfig from_build();
};

struct SupabaseError {
    enum class Kind { Network, Rejected, Unavailable, BadResponse, Blocked };
    Kind kind = Kind::Network;
    std::uint16_t status = 0;         // Rejected, Unavailable
    std::optional<std::string> code;  // Rejected

    static SupabaseError network() { return {Kind::Network, 0, {}}; }
    static SupabaseError bad_response() { return {Kind::BadResponse, 0, {}}; }
    static SupabaseError blocked() { return {Kind::Blocked, 0, {}}; }
    static SupabaseError unavailable(std::uint16_t s) { return {Kind::Unavailable, s, {}}; }
    static SupabaseError rejected(std::uint16_t s, std::optional<std::string> c) { return {Kind::Rejected, s, std::move(c)}; }

    // The kind's name; Rejected adds status and code, Unavailable the status.
    std::string diagnostic() const;
    bool operator==(const SupabaseError&) const = default;
};

// Why an account command failed. The frontend maps each to a Norwegian line.
enum class AuthError {
    cancelled,            // A new sign-in, «Avbryt» or «Logg ut» ended this one.
    timed_out,            // Nobody came back from the browser in five minutes.
    ports_busy,           // All three loopback ports were taken.
    browser,              // The system browser could not be opened.
    denied,               // The user said no, or the provider is not set up in Supabase yet.
    network,              // No connection to Supabase.
    server,               // Supabase refused or failed the exchange.
    keychain,             // The Keychain refused to store or delete the session.
    unsupported,          // No secure store on this platform yet (Windows, Linux).
    internal,
    invalid_email,        // T41: the address does not look like one (checked before any request).
    wrong_code,           // T41: the code was wrong, used or too old.
    rate_limited,         // T41: too many codes; wait a minute (Supabase's per-address and
                          // per-hour limits).
    email_not_set_up,     // T41: Supabase refused to mail this address: the project still uses
                          // the built-in mailer, which only mails the team (custom SMTP needed).
    wrong_password,       // T91: the e-mail or the password is wrong (Supabase never says which).
    email_not_confirmed,  // T91: the account exists but its e-mail is not confirmed yet.
    weak_password,        // T91: too short, too long, or refused by Supabase's password rules.
    same_password,        // T91: the new password is the one the account already has.
    already_registered,   // T91: sign-up for an address that already has an account.
};
STRICT_JSON_ENUM(AuthError, "cancelled", "timed_out", "ports_busy", "browser", "denied", "network", "server",
                 "keychain", "unsupported", "internal", "invalid_email", "wrong_code", "rate_limited",
                 "email_not_set_up", "wrong_password", "email_not_confirmed", "weak_password", "same_password",
                 "already_registered")

// The mappings of a failed request to the command's failure kind.
AuthError from_mail_error(const SupabaseError& e);
AuthError from_credential_error(const SupabaseError& e);
AuthError from_code_error(const SupabaseError& e);

struct UserMetadata {
    std::optional<std::string> fornavn;
    std::optional<std::string> given_name;
    std::optional<std::string> full_name;
    std::optional<std::string> name;
    std::optional<bool> vokra_notat_synk;
};
STRICT_JSON_RECORD(UserMetadata, SJ_FIELD(fornavn), SJ_FIELD(given_name), SJ_FIELD(full_name), SJ_FIELD(name),
                   SJ_FIELD(vokra_notat_synk))

struct User {
    std::string id;
    std::optional<std::string> email;
    std::optional<UserMetadata> user_metadata;
};
STRICT_JSON_RECORD(User, SJ_FIELD(id).required(), SJ_FIELD(email), SJ_FIELD(user_metadata))

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::int64_t> expires_at;
    std::optional<User> user;
};
STRICT_JSON_RECORD(TokenResponse, SJ_FIELD(access_token).required(), SJ_FIELD(refresh_token).required(),
                   SJ_FIELD(expires_in), SJ_FIELD(expires_at), SJ_FIELD(user))

// A user record; an empty id does not read.
std::expected<User, SupabaseError> parse_user(std::string_view body);
// A session answer; empty tokens or an empty user id give BadResponse.
std::expected<TokenResponse, SupabaseError> parse_token_response(std::string_view body);
// The failure of an answer outside 200 to 299.
SupabaseError error_from_response(std::uint16_t status, std::string_view body);

struct Answer {
    std::uint16_t status = 0;
    std::string body;
};

class Supabase {
public:
    // Throws std::invalid_argument("PROJECT_URL is a valid URL") when the
    // project address does not parse as an http(s) address.
    explicit Supabase(KontoConfig config);

    const KontoConfig& config() const { return config_; }

    // The project address with `path` in place of its path.
    std::string url(std::string_view path) const;
    // "/auth/v1/token?grant_type=<grant>".
    std::string token_url(std::string_view grant) const;

    std::expected<Answer, SupabaseError> request(std::string_view method, const std::string& address,
                                                 const std::optional<nlohmann::json>& body,
                                                 const std::optional<std::string>& token) const;
    std::expected<Answer, SupabaseError> post(const std::string& address, const std::optional<nlohmann::json>& body,
                                              const std::optional<std::string>& token) const {
        return request("POST", address, body, token);
    }
    // The body of a 2xx answer to a POST, else its failure.
    std::expected<std::string, SupabaseError> send_checked(const std::string& address,
                                                           const std::optional<nlohmann::json>& body,
                                                           const std::optional<std::string>& token) const;
    // GET /auth/v1/user with the token.
    std::expected<User, SupabaseError> fetch_user(const std::string& access_token) const;
    // A bare GET with only the `apikey` header (the provider probe).
    std::expected<net::Response, SupabaseError> probe(const std::string& address,
                                                      std::chrono::milliseconds timeout) const;
    // POST the refresh grant.
    std::expected<TokenResponse, SupabaseError> refresh_session(const std::string& refresh_token) const;

private:
    KontoConfig config_;
    std::string origin_;  // scheme://host[:port]
    net::Client client_;
};

// Form encoding of one query value (RFC 3986 unreserved kept).
std::string form_encode(std::string_view text);

}  // namespace sorvi::konto
