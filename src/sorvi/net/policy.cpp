/*
 * Decides whether a request for a given purpose may go to an address. check_url refuses
 * credentials first, then lets loopback through on http or https, and compares any other https
 * host with the list that allowed_hosts builds for the purpose. RedirectPolicy puts the same check
 * on a redirect target, after rules that depend on where the redirect comes from. The host table
 * is an unchanging snapshot behind a shared pointer: set_hosts swaps the pointer, and whoever
 * holds the old table goes on reading it unchanged.
 */
#include "sorvi/net/policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace sorvi::net {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Brings spellings of one name together: "API.Vokra.no." becomes "api.vokra.no". A host made of
// dots alone becomes empty, which host_allowed refuses.
std::string normalise_host(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

std::string subdomains_of(std::string_view name) { return "." + normalise_host(name); }

std::mutex hosts_mu;
// Built on first use, so it is ready even for a call made during static initialisation. The
// reference is to the shared slot itself, so hosts_mu must be held while it is used.
std::shared_ptr<const NetHosts>& hosts_slot() {
    static std::shared_ptr<const NetHosts> slot = std::make_shared<const NetHosts>();
    return slot;
}

}  // namespace

std::string_view debug_text(NetPurpose purpose) {
    switch (purpose) {
        case NetPurpose::UpdateCheck: return "UpdateCheck";
        case NetPurpose::ModelDownload: return "ModelDownload";
        case NetPurpose::Account: return "Account";
        case NetPurpose::NoteSync: return "NoteSync";
        case NetPurpose::MeetingNotes: return "MeetingNotes";
        case NetPurpose::Dictation: return "Dictation";
        case NetPurpose::Calendar: return "Calendar";
        case NetPurpose::Feedback: return "Feedback";
    }
    return "Unknown";
}

bool follows_redirects(NetPurpose purpose) {
    return purpose == NetPurpose::UpdateCheck || purpose == NetPurpose::ModelDownload ||
           purpose == NetPurpose::Calendar;
}

std::string NetError::display() const {
    switch (kind) {
        case Kind::HostNotAllowed: return "host not allowed: " + host;
        case Kind::NotHttps: return "only https (or http to loopback) is allowed";
        case Kind::Credentials: return "no user or password in the address";
    }
    return {};
}

std::string NetError::debug() const {
    switch (kind) {
        case Kind::HostNotAllowed: return "HostNotAllowed(\"" + host + "\")";
        case Kind::NotHttps: return "NotHttps";
        case Kind::Credentials: return "Credentials";
    }
    return {};
}

std::shared_ptr<const NetHosts> current_hosts() {
    std::lock_guard lock(hosts_mu);
    return hosts_slot();
}

void set_hosts(NetHosts hosts) {
    auto next = std::make_shared<const NetHosts>(std::move(hosts));
    std::lock_guard lock(hosts_mu);
    hosts_slot() = std::move(next);
}

HostList allowed_hosts(NetPurpose purpose, const NetHosts& h) {
    HostList list;
    switch (purpose) {
        case NetPurpose::UpdateCheck: list = {h.backend, std::string(kUpdateHost)}; break;
        case NetPurpose::Feedback: list = {h.backend}; break;
        case NetPurpose::ModelDownload:
            // The bare name and the dotted entry are both needed, because ".hf.co" does not match
            // "hf.co" itself.
            list = {h.model_hub,
                    subdomains_of(h.model_hub),
                    h.model_hub_short,
                    subdomains_of(h.model_hub_short),
                    h.code_host,
                    h.code_release_assets,
                    h.code_object_storage};
            for (const auto* extra : {&h.model_files, &h.model_assets})
                if (!extra->empty()) list.push_back(*extra);
            break;
        case NetPurpose::Account:
            list = {h.backend, h.sign_in};
            break;
        case NetPurpose::NoteSync:
            list = {h.backend, h.sign_in, h.context_server};
            break;
        case NetPurpose::MeetingNotes:
        case NetPurpose::Dictation:
            list = {h.api};
            break;
        case NetPurpose::Calendar:
            list = {h.microsoft_sign_in, h.microsoft_graph, h.google_oauth, h.google_api};
            break;
    }
    // Dotted entries were normalised by subdomains_of; the rest are normalised here, since
    // host_allowed normalises the host it is given but not the entries.
    for (auto& entry : list)
        if (entry.empty() || entry.front() != '.') entry = normalise_host(entry);
    return list;
}

// The temporary pointer lives until the whole expression ends, so the table outlasts the call even
// if set_hosts runs meanwhile.
HostList allowed_hosts(NetPurpose purpose) { return allowed_hosts(purpose, *current_hosts()); }

bool host_allowed(std::string_view host, const HostList& list) {
    const std::string h = normalise_host(host);
    if (h.empty()) return false;
    for (const auto& entry : list) {
        if (entry.empty()) continue;
        // The dot in the entry keeps the match on a label boundary: ".hf.co" accepts "cdn.hf.co"
        // but not "xhf.co".
        if (entry.front() == '.' ? h.ends_with(entry) : h == entry) return true;
    }
    return false;
}

bool is_loopback(const Url& url) {
    std::string_view host = url.host();
    if (host.empty()) return false;
    // Nine is the length of "localhost", so "localhost." with its trailing dot is not taken as
    // loopback.
    if (host.size() == 9 && normalise_host(host) == "localhost") return true;
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
    while (!host.empty() && host.back() == ']') host.remove_suffix(1);
    // inet_pton wants a terminated string without the brackets of an IPv6 address, so "[::1]" is
    // copied as "::1".
    const std::string bare(host);
    in_addr v4{};
    if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

std::expected<void, NetError> check_url(NetPurpose purpose, const Url& url, const NetHosts& hosts) {
    // Comes before the loopback exception, so credentials are refused for local addresses too.
    if (!url.user().empty() || url.password()) return std::unexpected(NetError::credentials());
    if (url.scheme() == "http") {
        if (is_loopback(url)) return {};
        return std::unexpected(NetError::not_https());
    }
    if (url.scheme() == "https") {
        if (is_loopback(url) || host_allowed(url.host(), allowed_hosts(purpose, hosts))) return {};
        return std::unexpected(NetError::host_not_allowed(url.host()));
    }
    return std::unexpected(NetError::not_https());
}

std::expected<void, NetError> check_url(NetPurpose purpose, const Url& url) {
    return check_url(purpose, url, *current_hosts());
}

// A null table means the one in force now. The policy keeps its snapshot, so a later set_hosts
// does not change the rules between two redirects of one request.
RedirectPolicy::RedirectPolicy(NetPurpose purpose, std::shared_ptr<const NetHosts> hosts)
    : purpose_(purpose), hosts_(hosts ? std::move(hosts) : current_hosts()) {}

std::expected<void, RedirectStop> RedirectPolicy::check(const Url& from, const Url& to, std::size_t visited) const {
    // The first address is counted, so the fifth redirect arrives with visited at 5 and passes,
    // and the sixth arrives with 6 and is stopped.
    if (visited >= kMaxVisited) return std::unexpected(TooManyRedirects{});
    // Stepping down from https to http, or from a remote host onto the local
    // machine, would let a remote answer steer the request to local services.
    if (from.scheme() == "https" && to.scheme() == "http") return std::unexpected(NetError::not_https());
    // Needed on top of check_url, which accepts loopback targets for every purpose.
    if (!is_loopback(from) && is_loopback(to)) return std::unexpected(NetError::host_not_allowed(to.host()));
    if (auto ok = check_url(purpose_, to, *hosts_); !ok) return std::unexpected(ok.error());
    return {};
}

}  // namespace sorvi::net
