/*
 * Sends the account's requests to the back end and sorts what goes wrong into a few kinds. The
 * Supabase constructor reduces the project address to its origin and builds one client; url and
 * token_url put paths on that origin, and request and probe check the finished address before
 * sending. An answer of any status comes back from request as it is, so send_checked, fetch_user
 * and refresh_session test for 2xx themselves and pass other answers to error_from_response. The
 * from_ functions then turn a SupabaseError into an AuthError, with a mapping that depends on
 * which one the caller picks.
 */
#include "sorvi/konto/supabase.h"

#include <stdexcept>

#include "sorvi/net/local_services.h"
#include "sorvi/net/policy.h"

#ifndef VOKRA_PROJECT_URL
#define VOKRA_PROJECT_URL "https://backend.vokra.no"
#endif
#ifndef VOKRA_PUBLISHABLE_KEY
#define VOKRA_PUBLISHABLE_KEY "sb_publishable_0000000000000000000000000000000"
#endif
#ifndef VOKRA_APPLE_PREFIX
#define VOKRA_APPLE_PREFIX "https://appleid.apple.com/"
#endif

namespace sorvi::konto {

KontoConfig KontoConfig::from_build() {
    KontoConfig c;
    c.project_url = VOKRA_PROJECT_URL;
    // A local back end, when one is set, replaces only the address; the key and the Apple prefix
    // stay those of the build.
    if (auto local = net::local_services().backend) c.project_url = *local;
    c.publishable_key = VOKRA_PUBLISHABLE_KEY;
    c.apple_prefix = VOKRA_APPLE_PREFIX;
    return c;
}

std::string SupabaseError::diagnostic() const {
    switch (kind) {
    case Kind::Network: return "Network";
    case Kind::BadResponse: return "BadResponse";
    case Kind::Blocked: return "Blocked";
    case Kind::Unavailable: return "Unavailable(" + std::to_string(status) + ")";
    case Kind::Rejected:
        // Status 400 with code weak_password reads "Rejected { status: 400, code:
        // Some(weak_password) }".
        return "Rejected { status: " + std::to_string(status) + ", code: " + (code ? "Some(" + *code + ")" : "None") +
               " }";
    }
    return "Network";
}

namespace {

enum class Mapping { Mail, Credential, Code };

// Finds the row for a server code and picks the column for the mapping. An unlisted code and an
// empty cell both give nullopt, which sends map_error on to the status: otp_disabled is denied for
// Mail but nullopt for Credential.
std::optional<AuthError> known_code(Mapping m, const std::string& code) {
    struct Row {
        std::string_view code;
        std::optional<AuthError> mail, credential, check;
    };
    using A = AuthError;
    static const Row rows[] = {
        {"otp_disabled", A::denied, {}, {}},
        {"signup_disabled", A::denied, A::denied, {}},
        {"email_provider_disabled", A::denied, A::denied, {}},
        {"validation_failed", A::invalid_email, {}, {}},
        {"email_address_invalid", A::invalid_email, A::invalid_email, {}},
        {"over_request_rate_limit", A::rate_limited, A::rate_limited, A::rate_limited},
        {"over_email_send_rate_limit", A::rate_limited, A::rate_limited, {}},
        {"email_address_not_authorized", A::email_not_set_up, A::email_not_set_up, {}},
        {"bad_jwt", {}, A::wrong_code, {}},
        {"session_expired", {}, A::wrong_code, {}},
        {"session_not_found", {}, A::wrong_code, {}},
        {"invalid_grant", {}, A::wrong_password, {}},
        {"invalid_credentials", {}, A::wrong_password, {}},
        {"email_not_confirmed", {}, A::email_not_confirmed, {}},
        {"weak_password", {}, A::weak_password, {}},
        {"same_password", {}, A::same_password, {}},
        {"email_exists", {}, A::already_registered, {}},
        {"user_already_exists", {}, A::already_registered, {}},
    };
    for (const auto& r : rows) {
        if (r.code != code) continue;
        return m == Mapping::Mail ? r.mail : m == Mapping::Credential ? r.credential : r.check;
    }
    return std::nullopt;
}

AuthError map_error(Mapping m, const SupabaseError& e) {
    using K = SupabaseError::Kind;
    switch (e.kind) {
    case K::Network: return AuthError::network;
    case K::Blocked: return AuthError::internal;
    // error_from_response files 429 under Unavailable without reading its code, so rate limiting
    // has to be recognised by status here as well as by code in the table.
    case K::Unavailable: return e.status == 429 ? AuthError::rate_limited : AuthError::server;
    case K::BadResponse: return AuthError::server;
    case K::Rejected:
        if (e.code)
            if (auto k = known_code(m, *e.code)) return *k;
        // When a code is being checked, a 4xx without a known meaning is taken as a wrong code. A
        // 403 with an unlisted code thus gives wrong_code here, but server under the Mail and
        // Credential mappings.
        if (m == Mapping::Code && e.status >= 400 && e.status <= 499) return AuthError::wrong_code;
        return AuthError::server;
    }
    return AuthError::server;
}

// The text of a member that must be a string or null; nullopt for null or
// absent; an error for anything else.
bool text_member(const nlohmann::json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

}  // namespace

AuthError from_mail_error(const SupabaseError& e) { return map_error(Mapping::Mail, e); }
AuthError from_credential_error(const SupabaseError& e) { return map_error(Mapping::Credential, e); }
AuthError from_code_error(const SupabaseError& e) { return map_error(Mapping::Code, e); }

SupabaseError error_from_response(std::uint16_t status, std::string_view body) {
    // These statuses are settled before the body is parsed, so a 503 with an HTML page or a 429
    // with a JSON code both become Unavailable with just the status.
    if (status == 408 || status == 429 || status >= 500) return SupabaseError::unavailable(status);
    std::optional<std::string> error_code, error;
    bool ok = false;
    if (auto v = strict_json::parse(body, {.refuse_duplicates = true})) {
        if (v->is_object()) {
            ok = true;
            if (auto it = v->find("error_code"); it != v->end()) ok = ok && text_member(*it, error_code);
            if (auto it = v->find("error"); it != v->end()) ok = ok && text_member(*it, error);
        } else if (v->is_array() && v->size() <= 2) {
            // The array form goes by position, error_code first and error second; a longer array
            // leaves ok false and so gives no code.
            ok = true;
            if (v->size() > 0) ok = ok && text_member((*v)[0], error_code);
            if (v->size() > 1) ok = ok && text_member((*v)[1], error);
        }
    }
    std::optional<std::string> code;
    // error_code wins over error, and one member of the wrong type discards both:
    // {"error_code":"weak_password","error":5} gives Rejected without a code.
    if (ok) code = error_code ? error_code : error;
    if (code && code->empty()) code.reset();
    return SupabaseError::rejected(status, std::move(code));
}

std::expected<User, SupabaseError> parse_user(std::string_view body) {
    auto u = strict_json::read_text<User>(body, {.refuse_duplicates = true});
    if (!u || u->id.empty()) return std::unexpected(SupabaseError::bad_response());
    return *u;
}

std::expected<TokenResponse, SupabaseError> parse_token_response(std::string_view body) {
    auto t = strict_json::read_text<TokenResponse>(body, {.refuse_duplicates = true});
    // The user may be missing from a session answer, but one that is present must have an id.
    if (!t || t->access_token.empty() || t->refresh_token.empty() || (t->user && t->user->id.empty()))
        return std::unexpected(SupabaseError::bad_response());
    return *t;
}

std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, so a character outside ASCII becomes several escapes: "a ø" gives
    // "a%20%C3%B8". The unsigned type matters, since std::isalnum is undefined for negative values
    // and the shifts below index the hex table.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {
net::Client account_client(const KontoConfig& c, const net::Url& base) {
    auto b = net::client_builder(net::NetPurpose::Account, base);
    b.redirects(std::nullopt).timeout(c.timeout).connect_timeout(c.timeout);
    for (const auto& r : c.resolve) {
        // "host:port:address"
        auto first = r.find(':');
        // Only the first two colons split the entry, so the address may contain colons itself:
        // "h:443:::1" gives host h, port 443 and address ::1. An entry with fewer than two colons
        // is skipped.
        auto second = r.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        b.resolve(r.substr(0, first), static_cast<std::uint16_t>(std::stoi(r.substr(first + 1, second - first - 1))),
                  r.substr(second + 1));
    }
    if (!c.root_certificates_pem.empty()) b.root_certificates(c.root_certificates_pem);
    auto built = b.build();
    if (built) return *built;
    // A failed build does not throw; its error goes to strict_client, so the constructor still
    // gets a client.
    return net::strict_client(net::NetPurpose::Account, built.error());
}
}  // namespace

Supabase::Supabase(KontoConfig config) : config_(std::move(config)) {
    auto u = net::Url::parse(config_.project_url);
    if (!u || (u->scheme() != "https" && u->scheme() != "http") || u->host().empty())
        throw std::invalid_argument("PROJECT_URL is a valid URL");
    origin_ = u->scheme() + "://" + u->host();
    bool default_port = (u->scheme() == "https" && u->port() == 443) || (u->scheme() == "http" && u->port() == 80);
    if (!default_port && u->port() != 0) origin_ += ":" + std::to_string(u->port());
    client_ = account_client(config_, *u);
}

std::string Supabase::url(std::string_view path) const {
    std::string out = origin_;
    // Adds the slash only if it is missing, so "auth/v1/user" and "/auth/v1/user" give the same
    // address.
    if (path.empty() || path.front() != '/') out += '/';
    out += path;
    return out;
}

std::string Supabase::token_url(std::string_view grant) const {
    return url("/auth/v1/token") + "?grant_type=" + form_encode(grant);
}

std::expected<Answer, SupabaseError> Supabase::request(std::string_view method, const std::string& address,
                                                       const std::optional<nlohmann::json>& body,
                                                       const std::optional<std::string>& token) const {
    auto parsed = net::Url::parse(address);
    // Comes before the headers are filled in, so an address the policy turns down never gets the
    // key or the token.
    if (!parsed || !net::check_url(net::NetPurpose::Account, *parsed)) return std::unexpected(SupabaseError::blocked());
    net::Request req;
    req.method = std::string(method);
    req.url = address;
    req.timeout = config_.timeout;
    req.headers.push_back({"apikey", config_.publishable_key});
    req.headers.push_back({"Accept", "application/json"});
    if (token) req.headers.push_back({"Authorization", "Bearer " + *token});
    if (body) {
        req.headers.push_back({"Content-Type", "application/json"});
        req.body = body->dump();
    } else {
        req.headers.push_back({"Content-Length", "0"});
    }
    auto r = client_.send(std::move(req));
    if (!r) {
        // The kind decides what the user is told: Blocked ends as internal, a too large answer as
        // server through BadResponse, and only the remaining failures as a network problem.
        if (r.error().kind == net::HttpError::Kind::Refused || r.error().kind == net::HttpError::Kind::SchemeNotAllowed)
            return std::unexpected(SupabaseError::blocked());
        if (r.error().kind == net::HttpError::Kind::TooLarge) return std::unexpected(SupabaseError::bad_response());
        return std::unexpected(SupabaseError::network());
    }
    return Answer{static_cast<std::uint16_t>(r->status), std::move(r->body)};
}

std::expected<net::Response, SupabaseError> Supabase::probe(const std::string& address,
                                                            std::chrono::milliseconds timeout) const {
    auto parsed = net::Url::parse(address);
    if (!parsed || !net::check_url(net::NetPurpose::Account, *parsed)) return std::unexpected(SupabaseError::blocked());
    net::Request req;
    req.url = address;
    req.timeout = timeout;
    req.headers.push_back({"apikey", config_.publishable_key});
    auto r = client_.send(std::move(req));
    // Unlike request, this reports every send failure as Network. A response of any status is
    // returned whole, for the caller to judge.
    if (!r) return std::unexpected(SupabaseError::network());
    return std::move(*r);
}

std::expected<std::string, SupabaseError> Supabase::send_checked(const std::string& address,
                                                                 const std::optional<nlohmann::json>& body,
                                                                 const std::optional<std::string>& token) const {
    auto a = post(address, body, token);
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(error_from_response(a->status, a->body));
    return std::move(a->body);
}

std::expected<User, SupabaseError> Supabase::fetch_user(const std::string& access_token) const {
    auto a = request("GET", url("/auth/v1/user"), std::nullopt, access_token);
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(error_from_response(a->status, a->body));
    return parse_user(a->body);
}

std::expected<TokenResponse, SupabaseError> Supabase::refresh_session(const std::string& refresh_token) const {
    // No bearer token is sent: the refresh token in the body is what proves the session, and the
    // access token may have expired by now. The double braces make a JSON object with one member.
    auto a = post(token_url("refresh_token"), nlohmann::json{{"refresh_token", refresh_token}}, std::nullopt);
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(error_from_response(a->status, a->body));
    return parse_token_response(a->body);
}

}  // namespace sorvi::konto
