/*
 * Builds the OAuth requests for Microsoft and Google and sorts the answers into tokens or a
 * KallFeil. A sign-in starts with authorize_url(); the code that comes back goes through
 * exchange_form() and token_request(), and later renewals take the same road with refresh_form().
 * scope_granted() and account_address() then read the answer for the permission and the account's
 * address. Nothing is kept between calls, so the verifier, state and redirect address must be
 * carried by the caller.
 */
#include "sorvi/kalender/oauth.h"

#include <cstdlib>

#include "sorvi/mcp/tekst.h"
#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"

#ifndef VOKRA_CALENDAR_MICROSOFT_CLIENT_ID
#define VOKRA_CALENDAR_MICROSOFT_CLIENT_ID ""
#endif
#ifndef VOKRA_CALENDAR_GOOGLE_CLIENT_ID
#define VOKRA_CALENDAR_GOOGLE_CLIENT_ID ""
#endif
#ifndef VOKRA_CALENDAR_GOOGLE_CLIENT_SECRET
#define VOKRA_CALENDAR_GOOGLE_CLIENT_SECRET ""
#endif

namespace sorvi::kalender {

namespace {

constexpr std::chrono::seconds kTimeout{15};
// Microsoft issues a refresh token only when offline_access is asked for; openid and email bring
// the id token that account_address() reads.
constexpr std::string_view kMicrosoftScope =
    "openid email offline_access https://graph.microsoft.com/Calendars.ReadBasic";
constexpr std::string_view kGoogleCalendarScope = "https://www.googleapis.com/auth/calendar.events.readonly";
constexpr std::string_view kMicrosoftAuthorize = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
constexpr std::string_view kGoogleAuthorize = "https://accounts.google.com/o/oauth2/v2/auth";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Gathers six bits per character and writes a byte once eight are there. "YQ" gives 24 and 16, so
// buf is 24 * 64 + 16 = 1552 with 12 bits; shifted right by 4 that is 97, the letter a. Padding is
// refused here, so the caller strips it.
std::optional<std::string> base64url_decode(std::string_view in) {
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else return std::nullopt;
        buf = (buf << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buf >> bits) & 0xFF);
        }
    }
    // A lone trailing character carries less than one byte.
    if (bits >= 6) return std::nullopt;
    return out;
}

struct IdClaims {
    std::optional<std::string> email;
    std::optional<std::string> preferred_username;
};
STRICT_JSON_RECORD(IdClaims, SJ_FIELD(email), SJ_FIELD(preferred_username))

}  // namespace

// A provider whose id is empty is left out, so it is not offered for sign-in.
std::vector<Klient> built_in_clients() {
    std::vector<Klient> out;
    if (std::string_view id = VOKRA_CALENDAR_MICROSOFT_CLIENT_ID; !id.empty())
        out.push_back({Leverandor::microsoft, std::string(id), std::nullopt});
    if (std::string_view id = VOKRA_CALENDAR_GOOGLE_CLIENT_ID; !id.empty()) {
        std::string_view secret = VOKRA_CALENDAR_GOOGLE_CLIENT_SECRET;
        out.push_back({Leverandor::google, std::string(id),
                       secret.empty() ? std::nullopt : std::optional<std::string>(std::string(secret))});
    }
    return out;
}

std::string KallFeil::debug() const {
    switch (kind) {
    case Kind::Network: return "Network";
    case Kind::Rejected:
        return "Rejected { status: " + std::to_string(status) + ", code: " + (code ? "Some(\"" + *code + "\")" : "None") +
               " }";
    case Kind::Unavailable: return "Unavailable(" + std::to_string(status) + ")";
    case Kind::BadResponse: return "BadResponse";
    case Kind::Blocked: return "Blocked";
    }
    return "Network";
}

std::string encode_form(const Form& form) {
    std::string out;
    for (const auto& [k, v] : form) {
        if (!out.empty()) out += '&';
        out += net::form_encode(k) + "=" + net::form_encode(v);
    }
    return out;
}

net::Client Http::for_url(const net::Url& url) const {
    if (client) return client(url);
    return net::client(net::NetPurpose::Calendar, url);
}

std::string token_endpoint(Leverandor l) {
    auto hosts = net::current_hosts();
    if (l == Leverandor::microsoft) return "https://" + hosts->microsoft_sign_in + "/common/oauth2/v2.0/token";
    return "https://" + hosts->google_oauth + "/token";
}

std::string revoke_endpoint() { return "https://" + net::current_hosts()->google_oauth + "/revoke"; }

// An answer with an error status still counts as a success here; the error side holds policy
// refusals and transport failures, and token_request() judges the status.
std::expected<Answered, KallFeil> post_form(const Http& http, const std::string& address, const Form& form) {
    auto url = net::Url::parse(address);
    if (!url) std::abort();  // a built-in address always parses
    if (!net::check_url(net::NetPurpose::Calendar, *url)) return std::unexpected(KallFeil{KallFeil::Kind::Blocked});
    net::Request req;
    req.method = "POST";
    req.url = url->text();
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.body = encode_form(form);
    req.timeout = kTimeout;
    auto r = http.for_url(*url).send(std::move(req));
    if (!r) return std::unexpected(transport_failure(r.error()));
    return Answered{static_cast<std::uint16_t>(r->status), std::move(r->body)};
}

// Kept apart because a sign-in reports Blocked as internal and Network as network.
KallFeil transport_failure(const net::HttpError& e) {
    using K = net::HttpError::Kind;
    bool blocked = e.kind == K::Refused || e.kind == K::SchemeNotAllowed;
    return KallFeil{blocked ? KallFeil::Kind::Blocked : KallFeil::Kind::Network};
}

// Timeouts, rate limits and server errors become Unavailable without a code, so they cannot end a
// connection. A 400 with {"error":"invalid_grant"} becomes Rejected with that code. A body that is
// not a JSON object still gives Rejected, with the code empty.
KallFeil classify_answer(std::uint16_t status, std::string_view body) {
    if (status == 429 || status == 408 || status >= 500) return {KallFeil::Kind::Unavailable, status, std::nullopt};
    KallFeil f{KallFeil::Kind::Rejected, status, std::nullopt};
    auto v = strict_json::parse(body);
    if (!v || !v->is_object()) return f;
    auto e = v->find("error");
    if (e == v->end()) return f;
    if (e->is_string()) {
        f.code = e->get<std::string>();
    } else if (e->is_object()) {
        // The calendar APIs send an object instead of a string. Google's code is a number there,
        // so {"code":401,"status":"UNAUTHENTICATED"} fails the string test and the status text is
        // taken.
        if (auto c = e->find("code"); c != e->end() && c->is_string()) f.code = c->get<std::string>();
        else if (auto s = e->find("status"); s != e->end() && s->is_string()) f.code = s->get<std::string>();
    }
    return f;
}

std::expected<Tokens, KallFeil> token_request(const Http& http, Leverandor l, const Form& form) {
    auto a = post_form(http, token_endpoint(l), form);
    if (!a) return std::unexpected(a.error());
    if (a->status < 200 || a->status > 299) return std::unexpected(classify_answer(a->status, a->body));
    auto t = strict_json::read_text<Tokens>(a->body, {.refuse_duplicates = true});
    if (!t) return std::unexpected(KallFeil{KallFeil::Kind::BadResponse});
    return std::move(*t);
}

// The redirect must equal the one given to authorize_url(), and the verifier must be the one its
// challenge was made from, or the provider refuses the code.
Form exchange_form(const Klient& k, const std::string& code, const std::string& verifier,
                   const std::string& redirect) {
    Form f{{"client_id", k.client_id},
           {"grant_type", "authorization_code"},
           {"code", code},
           {"redirect_uri", redirect},
           {"code_verifier", verifier}};
    // A secret set on a Microsoft client is not sent.
    if (k.leverandor == Leverandor::google && k.client_secret) f.push_back({"client_secret", *k.client_secret});
    if (k.leverandor == Leverandor::microsoft) f.push_back({"scope", std::string(kMicrosoftScope)});
    return f;
}

Form refresh_form(const Klient& k, const std::string& refresh_token) {
    Form f{{"client_id", k.client_id}, {"grant_type", "refresh_token"}, {"refresh_token", refresh_token}};
    if (k.leverandor == Leverandor::google && k.client_secret) f.push_back({"client_secret", *k.client_secret});
    if (k.leverandor == Leverandor::microsoft) f.push_back({"scope", std::string(kMicrosoftScope)});
    return f;
}

std::string authorize_url(const Klient& k, const std::string& redirect, const std::string& state,
                          const std::string& challenge) {
    Form q{{"client_id", k.client_id}, {"response_type", "code"}, {"redirect_uri", redirect}};
    if (k.leverandor == Leverandor::microsoft) {
        q.push_back({"scope", std::string(kMicrosoftScope)});
        q.push_back({"response_mode", "query"});
    } else {
        q.push_back({"scope", "openid email " + std::string(kGoogleCalendarScope)});
        // A refresh token comes only with offline access and a fresh consent.
        q.push_back({"access_type", "offline"});
        q.push_back({"prompt", "consent"});
    }
    q.push_back({"state", state});
    // The provider keeps the challenge and compares it with the SHA-256 hash of the verifier sent
    // in the exchange.
    q.push_back({"code_challenge", challenge});
    q.push_back({"code_challenge_method", "S256"});
    auto base = k.leverandor == Leverandor::microsoft ? kMicrosoftAuthorize : kGoogleAuthorize;
    return std::string(base) + "?" + encode_form(q);
}

bool scope_granted(const Tokens& t, Leverandor l) {
    // OAuth lets a server leave scope out when it granted what was asked, so a missing value
    // counts as granted.
    if (!t.scope) return true;
    for (const auto& s : mcp::tekst::words(*t.scope)) {
        if (l == Leverandor::google && s == kGoogleCalendarScope) return true;
        if (l == Leverandor::microsoft) {
            auto low = ascii_lower(s);
            if (ends_with(low, "calendars.readbasic") || ends_with(low, "calendars.read")) return true;
        }
    }
    return false;
}

// Takes the claims from the middle part of the dotted id token. Each failure gives no address
// rather than an error, so the sign-in goes on without one.
std::optional<std::string> account_address(const std::optional<std::string>& id_token) {
    if (!id_token) return std::nullopt;
    auto dot = id_token->find('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string_view payload = std::string_view(*id_token).substr(dot + 1);
    // With no second dot, find() returns npos and the whole rest is taken.
    payload = payload.substr(0, payload.find('.'));
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    auto bytes = base64url_decode(payload);
    if (!bytes) return std::nullopt;
    auto claims = strict_json::read_text<IdClaims>(*bytes);
    // The second parse cannot come back empty, as read_text() has already read the same bytes.
    if (!claims || !strict_json::parse(*bytes)->is_object()) return std::nullopt;
    // An email claim wins even if it turns out to lack an @; preferred_username is then not tried.
    auto chosen = claims->email ? claims->email : claims->preferred_username;
    if (!chosen) return std::nullopt;
    auto address = mcp::tekst::lower(mcp::tekst::trim(*chosen));
    if (address.find('@') == std::string::npos) return std::nullopt;
    return address;
}

}  // namespace sorvi::kalender
