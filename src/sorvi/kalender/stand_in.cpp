/*
 * Turns a JSON file describing test calendar providers into a StandIn: a list of clients plus an
 * Http whose requests go to one loopback port. read_stand_in does the checking and building and
 * reports a refusal as text; stand_in_from_environment finds the file and turns a refusal into a
 * log line and an empty result. A caller asks stand_in_of_this_build, which yields nothing until
 * set_stand_in_source has stored a source in g_source.
 */
#include "sorvi/kalender/stand_in.h"

#include <charconv>
#include <cstdlib>

#include "json/strict.h"
#include "platform/base/log.h"
#include "platform/base/private_file.h"
#include "sorvi/net/policy.h"
#include "utils/env_flag.h"

namespace sorvi::kalender {

namespace {

struct StandInClient {
    Leverandor leverandor = Leverandor::google;
    std::string client_id;
    std::optional<std::string> client_secret;
};
STRICT_JSON_RECORD(StandInClient, SJ_FIELD(leverandor).required(), SJ_FIELD(client_id).required(),
                   SJ_FIELD(client_secret))

struct StandInFile {
    std::vector<StandInClient> clients;
    std::string connect;
    std::string root_certificates;
};
STRICT_JSON_RECORD(StandInFile, SJ_FIELD(clients).required(), SJ_FIELD(connect).required(),
                   SJ_FIELD(root_certificates).required())

// The loopback port of "127.0.0.1:<port>" (or "[::1]:<port>"), else none.
std::optional<std::pair<std::string, std::uint16_t>> loopback_port(std::string_view connect) {
    // The last colon is the split, since an IPv6 host has colons of its own: "[::1]:40123" gives
    // host "[::1]" and digits "40123", returned as {"::1", 40123} without the brackets.
    const auto colon = connect.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = connect.substr(0, colon), digits = connect.substr(colon + 1);
    if (host != "127.0.0.1" && host != "[::1]") return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The whole text must be a number from 1 to 65535: "70000" overflows the 16-bit port, "80x"
    // leaves a character unread and "" has no digit, so each is refused.
    if (ec != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
    return std::pair{std::string(host == "[::1]" ? "::1" : host), port};
}

}  // namespace

std::expected<StandIn, std::string> read_stand_in(const std::filesystem::path& file) {
    auto bytes = platform::read_file(file);
    if (!bytes) return std::unexpected("unreadable: " + bytes.error().message);
    auto parsed = strict_json::read_text<StandInFile>(*bytes);
    if (!parsed) return std::unexpected(parsed.error().to_string());
    auto to = loopback_port(parsed->connect);
    if (!to) return std::unexpected("connect is not a loopback address: " + parsed->connect);
    if (parsed->root_certificates.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        return std::unexpected(std::string("no root certificate"));
    StandIn out;
    out.connect = parsed->connect;
    for (auto& c : parsed->clients) {
        if (c.client_id.empty()) return std::unexpected(std::string("an empty client id"));
        // A secret given for any provider but Google is dropped, in keeping with Klient.
        out.clients.push_back({c.leverandor, std::move(c.client_id),
                               c.leverandor == Leverandor::google ? std::move(c.client_secret) : std::nullopt});
    }
    auto hosts = net::current_hosts();
    auto builder = net::client_builder(net::NetPurpose::Calendar,
                                       net::Url::parse("https://" + hosts->google_api + "/").value());
    // Requests keep their provider host names; only the place each of the four hosts connects to
    // on port 443 changes.
    for (const auto* h : {&hosts->microsoft_sign_in, &hosts->microsoft_graph, &hosts->google_oauth, &hosts->google_api})
        builder.connect_to(*h, 443, to->first, to->second);
    builder.root_certificates(std::move(parsed->root_certificates));
    auto client = builder.build();
    if (!client) return std::unexpected("no client: " + client.error());
    // One client serves whatever address is asked for, so the URL is ignored.
    out.http.client = [c = *client](const net::Url&) { return c; };
    return out;
}

std::optional<StandIn> stand_in_from_environment() {
    const auto given = utils::env_text(kStandInVariable);
    // An unset or empty variable is the normal case and is not logged.
    if (!given || given->empty()) return std::nullopt;
    const std::string& file = *given;
    auto s = read_stand_in(file);
    if (!s) {
        platform::log::warn(kTarget, "kalender: the stand-in providers of {} are not used ({})", file, s.error());
        return std::nullopt;
    }
    platform::log::warn(kTarget, "kalender: stand-in providers at {} (from {})", s->connect, file);
    return std::move(*s);
}

namespace {
StandInSource g_source = nullptr;  // set only before main, by a test build
}  // namespace

void set_stand_in_source(StandInSource source) { g_source = source; }

std::optional<StandIn> stand_in_of_this_build() { return g_source ? g_source() : std::nullopt; }

}  // namespace sorvi::kalender
