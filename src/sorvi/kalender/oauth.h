#pragma once
// The calendar providers' OAuth side: the build's client configuration, the
// token endpoint requests and their failures, the authorise address, the
// granted-scope rule and the account address of an ID token.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "command_frame/services.h"
#include "json/strict.h"
#include "sorvi/net/client.h"

namespace sorvi::kalender {

inline constexpr std::string_view kTarget = "orvik_app_lib::sorvi::kalender";

// A provider's client configuration (a build setting).
struct Klient {
    Leverandor leverandor = Leverandor::google;
    std::string client_id;
    std::optional<std::string> client_secret;  // Google only
};

// The clients this build was given (none by default).
std::vector<Klient> built_in_clients();

// The failure of one call to a provider.
struct KallFeil {
    enum class Kind { Network, Rejected, Unavailable, BadResponse, Blocked };
    Kind kind = Kind::Network;
    std::uint16_t status = 0;         // Rejected, Unavailable
    std::optional<std::string> code{};  // Rejected
    std::string debug() const;
    bool operator==(const KallFeil&) const = default;
};

struct Tokens {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::int64_t> expires_in;
    std::optional<std::string> scope;
    std::optional<std::string> id_token;
};
STRICT_JSON_RECORD(Tokens, SJ_FIELD(access_token).required(), SJ_FIELD(refresh_token), SJ_FIELD(expires_in),
                   SJ_FIELD(scope), SJ_FIELD(id_token))

using Form = std::vector<std::pair<std::string, std::string>>;
std::string encode_form(const Form& form);

// How calendar requests are sent: the purpose's shared client unless a
// test gives its own.
struct Http {
    std::function<net::Client(const net::Url&)> client;
    net::Client for_url(const net::Url& url) const;
};

struct Answered {
    std::uint16_t status = 0;
    std::string body;
};

std::string token_endpoint(Leverandor l);
std::string revoke_endpoint();
std::expected<Answered, KallFeil> post_form(const Http& http, const std::string& url, const Form& form);
KallFeil classify_answer(std::uint16_t status, std::string_view body);
// A request that got no answer: Blocked when the host policy refused it.
KallFeil transport_failure(const net::HttpError& e);
std::expected<Tokens, KallFeil> token_request(const Http& http, Leverandor l, const Form& form);

Form exchange_form(const Klient& k, const std::string& code, const std::string& verifier,
                   const std::string& redirect);
Form refresh_form(const Klient& k, const std::string& refresh_token);
// The provider's authorise page for one connect.
std::string authorize_url(const Klient& k, const std::string& redirect, const std::string& state,
                          const std::string& challenge);
bool scope_granted(const Tokens& t, Leverandor l);
std::optional<std::string> account_address(const std::optional<std::string>& id_token);

}  // namespace sorvi::kalender
