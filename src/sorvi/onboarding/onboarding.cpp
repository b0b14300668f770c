/*
 * Relays onboarding questions and answers to the back end, one blocking request per call, and
 * reads each reply strictly into a small record. The signed-in calls fetch a token first and then
 * go through answer(), which folds transport, status and parsing failures into a short error word;
 * calls that return an optional drop that word. sorvi_nyheter has a second path for the case
 * without a token, where it builds its own client and request.
 */
#include "sorvi/onboarding/onboarding.h"

#include "platform/base/bounded_json.h"
#include "sorvi/net/client.h"

namespace sorvi::onboarding {

namespace {

// Text that is not JSON and JSON that does not fit T both come back as nullopt, so a caller cannot
// tell them apart.
template <class T>
std::optional<T> parse(std::string_view body) {
    auto j = platform::parse_json_or_discarded(body);
    if (j.is_discarded()) return std::nullopt;
    auto r = strict_json::read<T>(j);
    if (!r) return std::nullopt;
    return *r;
}

// The body of a 2xx answer read as T; "network" when nothing was answered,
// "server" for every other failure.
template <class T>
std::expected<T, std::string> answer(const sorvi::konto::Konto& k, std::string_view call, const nlohmann::json& body,
                                     const std::string& token) {
    auto r = k.backend().send_checked(epostreise_url(k, call), body, token);
    if (!r) {
        if (r.error().kind == sorvi::konto::SupabaseError::Kind::Network) return std::unexpected(std::string("network"));
        return std::unexpected(std::string("server"));
    }
    auto v = parse<T>(*r);
    // A 2xx reply that does not fit T counts as a server failure, for example a KanalStatus
    // without its required `vis`.
    if (!v) return std::unexpected(std::string("server"));
    return *v;
}

}  // namespace

std::string epostreise_url(const sorvi::konto::Konto& k, std::string_view call) {
    return k.backend().url("/functions/v1/epostreise/" + std::string(call));
}

std::optional<std::string> current_token(sorvi::konto::Konto* k) {
    if (!k) return std::nullopt;
    // Right after a start the keyring holds the session but no access token
    // yet: a signed-in user is asked as such, never as a stranger.
    k->fresh_access_token();
    // The owner is read after the renewal and alone decides the result; an empty token counts as
    // none.
    auto o = k->owner();
    if (!o || !o->access_token || o->access_token->empty()) return std::nullopt;
    return o->access_token;
}

std::optional<KanalStatus> sorvi_kanal(sorvi::konto::Konto* k) {
    auto token = current_token(k);
    if (!token) return std::nullopt;
    // A null k has already left through the missing token, so *k is valid here.
    auto r = answer<KanalStatus>(*k, "kanal", nlohmann::json::object(), *token);
    if (!r) return std::nullopt;
    return *r;
}

std::expected<KanalLagret, std::string> sorvi_kanal_svar(sorvi::konto::Konto* k, tjenester::KanalSvar svar) {
    auto token = current_token(k);
    if (!token) return std::unexpected(std::string("signed_out"));
    return answer<KanalLagret>(
        *k, "kanal", {{"svar", std::string(strict_json::enum_name(svar))}, {"flate", std::string(kFlate)}}, *token);
}

std::expected<SamtykkeLagret, std::string> sorvi_epost_samtykke(sorvi::konto::Konto* k, tjenester::SamtykkeSvar svar,
                                                                tjenester::SamtykkeKilde kilde) {
    // Checked ahead of current_token, which would turn a null k into "signed_out" instead of
    // "internal".
    if (!k) return std::unexpected(std::string("internal"));
    auto token = current_token(k);
    if (!token) return std::unexpected(std::string("signed_out"));
    return answer<SamtykkeLagret>(*k, "samtykke",
                                  {{"svar", std::string(strict_json::enum_name(svar))},
                                   {"kilde", std::string(strict_json::enum_name(kilde))},
                                   {"flate", std::string(kFlate)},
                                   {"tekst", std::string(kSamtykkeTekst)}},
                                  *token);
}

std::optional<NyheterStatus> sorvi_nyheter(sorvi::konto::Konto* k) {
    if (!k) return std::nullopt;
    if (auto token = current_token(k)) {
        auto r = answer<NyheterStatus>(*k, "nyheter", nlohmann::json::object(), *token);
        // With a token in hand a failure ends here; it does not fall back to the anonymous
        // request.
        if (!r) return std::nullopt;
        return *r;
    }
    const std::string address = epostreise_url(*k, "nyheter");
    auto url = sorvi::net::Url::parse(address);
    // This path does not use the back end's own send, so the address is held against the Account
    // policy here.
    if (!url || !sorvi::net::check_url(sorvi::net::NetPurpose::Account, *url)) return std::nullopt;
    const auto& config = k->backend().config();
    auto builder = sorvi::net::client_builder(sorvi::net::NetPurpose::Account, *url);
    for (const auto& entry : config.resolve) {
        // "host:port:address"
        auto a = entry.find(':'), b = entry.rfind(':');
        // An entry needs two different colons, otherwise it is skipped. For "h:443:x" a is 1 and b
        // is 5, so the port is the three characters from index 2.
        if (a == std::string::npos || a == b) continue;
        builder.resolve(entry.substr(0, a), static_cast<std::uint16_t>(std::stoi(entry.substr(a + 1, b - a - 1))),
                        entry.substr(b + 1));
    }
    if (!config.root_certificates_pem.empty()) builder.root_certificates(config.root_certificates_pem);
    auto client = builder.build();
    if (!client) return std::nullopt;
    sorvi::net::Request req;
    req.method = "POST";
    req.url = address;
    // No user token goes along; the publishable key is all that accompanies the request.
    req.headers = {{"apikey", config.publishable_key}, {"Content-Type", "application/json"}};
    req.body = "{}";
    req.timeout = std::chrono::milliseconds(10'000);
    auto r = client->send(std::move(req));
    if (!r || r->status < 200 || r->status > 299) return std::nullopt;
    return parse<NyheterStatus>(r->body);
}

}  // namespace sorvi::onboarding
