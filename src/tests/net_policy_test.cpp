// The allowed-host policy: address checks, host matching, loopback and
// redirect rules, without any network.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sorvi/net/policy.h"

namespace sorvi::net {
void PrintTo(const NetError& e, std::ostream* os) { *os << e.debug(); }
void PrintTo(const TooManyRedirects&, std::ostream* os) { *os << TooManyRedirects::kText; }
}  // namespace sorvi::net

namespace {

using namespace sorvi::net;
using P = NetPurpose;

Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) ADD_FAILURE() << text << ": " << parsed.error();
    return parsed.value_or(Url{});
}

std::optional<NetError> refusal(P purpose, const std::string& text) {
    auto r = check_url(purpose, url(text));
    return r ? std::nullopt : std::optional(r.error());
}

const auto kNotHttps = NetError::not_https();
const auto kCredentials = NetError::credentials();
NetError host(const std::string& h) { return NetError::host_not_allowed(h); }

// Exact host names each purpose may reach with the built-in names.
const std::vector<std::pair<P, std::set<std::string>>> kExactHosts = {
    {P::UpdateCheck, {"backend.vokra.no", "oppdatering.vokra.no"}},
    {P::ModelDownload,
     {"huggingface.co", "hf.co", "github.com", "release-assets.githubusercontent.com", "objects.githubusercontent.com"}},
    {P::Account, {"backend.vokra.no", "login.vokra.no"}},
    {P::NoteSync, {"backend.vokra.no", "login.vokra.no", "mcp.vokra.no"}},
    {P::MeetingNotes, {"api.vokra.no"}},
    {P::Dictation, {"api.vokra.no"}},
    {P::Calendar, {"login.microsoftonline.com", "graph.microsoft.com", "oauth2.googleapis.com", "www.googleapis.com"}},
    {P::Feedback, {"backend.vokra.no"}},
};

TEST(NetPolicy, RefusesEveryAddressOutsideThePolicy) {
    struct Case {
        P purpose;
        std::string url;
        std::optional<NetError> expected;
    };
    const std::vector<Case> cases = {
        // Plain http only to the local machine, on any port, for any purpose.
        {P::Account, "http://127.0.0.1:8080/x", std::nullopt},
        {P::Calendar, "http://127.0.0.2:1/", std::nullopt},
        {P::Dictation, "http://[::1]:9000/", std::nullopt},
        {P::Feedback, "http://LOCALHOST/", std::nullopt},
        {P::UpdateCheck, "http://localhost.example/", kNotHttps},
        {P::NoteSync, "http://10.0.0.1/", kNotHttps},
        {P::Dictation, "http://api.vokra.no/", kNotHttps},
        {P::Account, "http://localhost./", kNotHttps},
        {P::Account, "http://sub.localhost/", kNotHttps},
        {P::Account, "http://[::ffff:127.0.0.1]/", kNotHttps},
        {P::Account, "http://128.0.0.1/", kNotHttps},
        // Other schemes.
        {P::ModelDownload, "ftp://huggingface.co/model", kNotHttps},
        {P::Dictation, "ws://api.vokra.no/stream", kNotHttps},
        {P::Dictation, "wss://api.vokra.no/stream", kNotHttps},
        // Credentials, even on an allowed or loopback host.
        {P::Account, "https://user@login.vokra.no/", kCredentials},
        {P::Account, "https://user:secret@login.vokra.no/", kCredentials},
        {P::Account, "https://:secret@login.vokra.no/", kCredentials},
        {P::Account, "http://user:pw@127.0.0.1/", kCredentials},
        {P::Account, "https://@login.vokra.no/", std::nullopt},
        // Https to a loopback host needs no list entry.
        {P::Dictation, "https://127.0.0.1:4433/", std::nullopt},
        // Subdomain entries of the model hub.
        {P::ModelDownload, "https://cdn-lfs.huggingface.co/file", std::nullopt},
        {P::ModelDownload, "https://a.b.hf.co/file", std::nullopt},
        {P::ModelDownload, "https://huggingface.co/file", std::nullopt},
        {P::ModelDownload, "https://evilhuggingface.co/file", host("evilhuggingface.co")},
        {P::ModelDownload, "https://huggingface.co.evil.example/", host("huggingface.co.evil.example")},
        {P::ModelDownload, "https://sub.github.com/", host("sub.github.com")},
        // Trailing dots and capitals match; a refusal keeps the host as parsed.
        {P::Dictation, "https://API.Vokra.NO./v1", std::nullopt},
        {P::Dictation, "https://api.vokra.no../v1", std::nullopt},
        {P::Dictation, "https://Evil.Example./v1", host("Evil.Example.")},
        {P::Dictation, "https://[::2]/", host("[::2]")},
        {P::Calendar, "https://evil.example/", host("evil.example")},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.purpose, c.url), c.expected) << debug_text(c.purpose) << " " << c.url;

    // Every known host against every purpose: allowed exactly where listed.
    std::set<std::string> every;
    for (const auto& [_, names] : kExactHosts) every.insert(names.begin(), names.end());
    for (const auto& [purpose, names] : kExactHosts) {
        for (const auto& name : every) {
            const auto expected = names.contains(name) ? std::nullopt : std::optional(host(name));
            EXPECT_EQ(refusal(purpose, "https://" + name + "/path"), expected) << debug_text(purpose) << " " << name;
        }
    }
}

TEST(NetPolicy, HostMatchNormalisesTheHostOnly) {
    const HostList list = {"exact.example", ".wild.example"};
    struct Case {
        std::string host;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"exact.example", true},     {"EXACT.Example", true},   {"exact.example...", true},
        {"a.exact.example", false},  {"x.wild.example", true},  {"X.WILD.EXAMPLE.", true},
        {"wild.example", false},     {"notwild.example", false}, {"", false},
        {".", false},                {"ÉXACT.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, list), c.allowed) << c.host;
    EXPECT_FALSE(host_allowed("anything", {}));
}

TEST(NetPolicy, ListsKeepTheirKindsAndNormaliseConfiguredNames) {
    NetHosts hosts;
    hosts.model_hub = "Hub.Example.";
    hosts.model_hub_short = "hb.example";
    hosts.code_host = "code.example";
    hosts.code_release_assets = "assets.example";
    hosts.code_object_storage = "objects.example";
    EXPECT_EQ(allowed_hosts(P::ModelDownload, hosts),
              (HostList{"hub.example", ".hub.example", "hb.example", ".hb.example", "code.example", "assets.example",
                        "objects.example"}));
    hosts.backend = "127.0.0.1";
    EXPECT_EQ(allowed_hosts(P::NoteSync, hosts), (HostList{"127.0.0.1", "login.vokra.no", "mcp.vokra.no"}));
}

TEST(NetPolicy, ErrorAndPurposeTexts) {
    EXPECT_EQ(host("a.example").display(), "host not allowed: a.example");
    EXPECT_EQ(host("a.example").debug(), "HostNotAllowed(\"a.example\")");
    EXPECT_EQ(kNotHttps.display(), "only https (or http to loopback) is allowed");
    EXPECT_EQ(kNotHttps.debug(), "NotHttps");
    EXPECT_EQ(kCredentials.display(), "no user or password in the address");
    EXPECT_EQ(kCredentials.debug(), "Credentials");
    std::vector<std::string> names;
    for (P p : kAllPurposes) names.emplace_back(debug_text(p));
    EXPECT_EQ(names, (std::vector<std::string>{"UpdateCheck", "ModelDownload", "Account", "NoteSync", "MeetingNotes",
                                               "Dictation", "Calendar", "Feedback"}));
    EXPECT_EQ(static_cast<int>(P::Feedback), 7);
}

TEST(NetPolicy, RedirectRules) {
    const RedirectPolicy calendar(P::Calendar);
    struct Case {
        std::string from, to;
        std::size_t visited;
        std::optional<RedirectStop> expected;
    };
    const std::vector<Case> cases = {
        {"https://graph.microsoft.com/a", "https://www.googleapis.com/b", 1, std::nullopt},
        {"http://127.0.0.1:1/a", "http://localhost:1/b", 5, std::nullopt},
        {"http://127.0.0.1:1/a", "https://graph.microsoft.com/b", 1, std::nullopt},
        {"https://graph.microsoft.com/a", "https://evil.example/b", 1, RedirectStop(host("evil.example"))},
        {"https://graph.microsoft.com/a", "http://graph.microsoft.com/b", 1, RedirectStop(kNotHttps)},
        {"https://graph.microsoft.com/a", "https://u:p@graph.microsoft.com/b", 1, RedirectStop(kCredentials)},
        // Never down from https to http, even on the local machine.
        {"https://localhost:1/a", "http://127.0.0.1:1/b", 1, RedirectStop(kNotHttps)},
        {"https://graph.microsoft.com/a", "http://127.0.0.1/admin", 1, RedirectStop(kNotHttps)},
        // Never from a remote host onto the local machine.
        {"https://graph.microsoft.com/a", "https://127.0.0.1/admin", 1, RedirectStop(host("127.0.0.1"))},
        {"https://graph.microsoft.com/a", "https://[::1]/admin", 1, RedirectStop(host("[::1]"))},
        {"https://graph.microsoft.com/a", "https://LocalHost/admin", 1, RedirectStop(host("LocalHost"))},
        // The sixth redirect stops, whatever its target.
        {"https://graph.microsoft.com/a", "https://graph.microsoft.com/b", 6, RedirectStop(TooManyRedirects{})},
        {"http://127.0.0.1:1/a", "http://127.0.0.1:1/b", 7, RedirectStop(TooManyRedirects{})},
    };
    for (const auto& c : cases) {
        auto r = calendar.check(url(c.from), url(c.to), c.visited);
        const auto got = r ? std::nullopt : std::optional(r.error());
        EXPECT_EQ(got, c.expected) << c.from << " -> " << c.to << " after " << c.visited;
    }
    // The policy checks against its own purpose's list.
    EXPECT_FALSE(RedirectPolicy(P::Account)
                     .check(url("https://login.vokra.no/"), url("https://graph.microsoft.com/"), 1)
                     .has_value());
}

}  // namespace
