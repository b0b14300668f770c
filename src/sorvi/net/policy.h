#pragma once
// The allowed-host policy of every outgoing request: HTTPS only (plain HTTP
// only to the local machine), no credentials inside an address, the host on
// the list of the request's purpose, and every redirect checked again.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sorvi/net/url.h"

namespace sorvi::net {

enum class NetPurpose : std::uint8_t {
    UpdateCheck,
    ModelDownload,
    Account,
    NoteSync,
    MeetingNotes,
    Dictation,
    Calendar,
    Feedback,
};
inline constexpr NetPurpose kAllPurposes[] = {
    NetPurpose::UpdateCheck, NetPurpose::ModelDownload, NetPurpose::Account,  NetPurpose::NoteSync,
    NetPurpose::MeetingNotes, NetPurpose::Dictation,    NetPurpose::Calendar, NetPurpose::Feedback,
};

// The variant name ("ModelDownload").
std::string_view debug_text(NetPurpose purpose);
// Whether the client for this purpose follows (checked) redirects.
bool follows_redirects(NetPurpose purpose);

// Why an address was refused.
struct NetError {
    enum class Kind { HostNotAllowed, NotHttps, Credentials };
    Kind kind;
    std::string host;  // HostNotAllowed only

    static NetError host_not_allowed(std::string host) { return {Kind::HostNotAllowed, std::move(host)}; }
    static NetError not_https() { return {Kind::NotHttps, {}}; }
    static NetError credentials() { return {Kind::Credentials, {}}; }

    std::string display() const;
    std::string debug() const;
    bool operator==(const NetError&) const = default;
};

// The host names of each kind of endpoint. The defaults are the built-in
// ones; a test points a kind at a name of its own.
struct NetHosts {
    std::string backend = "backend.vokra.no";
    std::string sign_in = "login.vokra.no";
    std::string context_server = "mcp.vokra.no";
    std::string api = "api.vokra.no";
    std::string model_hub = "huggingface.co";
    std::string model_hub_short = "hf.co";
    std::string code_host = "github.com";
    std::string code_release_assets = "release-assets.githubusercontent.com";
    std::string code_object_storage = "objects.githubusercontent.com";
    std::string microsoft_sign_in = "login.microsoftonline.com";
    std::string microsoft_graph = "graph.microsoft.com";
    std::string google_oauth = "oauth2.googleapis.com";
    std::string google_api = "www.googleapis.com";
    // The product's model-file host and the model mirror's asset host
    // (model downloads; none when empty).
    std::string model_files;
    std::string model_assets;
};

// The product's update storage: the host of its release manifests, and the
// identifier of the key that signs update packages (16 upper-case hex digits,
// as minisign names a key). The hosted back end's public storage under
// kUpdateStoragePath serves them too.
inline constexpr std::string_view kUpdateHost = "oppdatering.vokra.no";
inline constexpr std::string_view kUpdateStoragePath = "/storage/v1/object/public/vokra-oppdatering/";
inline constexpr std::string_view kUpdateKeyId = "683287F541F82153";

// The hosts in force for the process (the defaults until set_hosts).
std::shared_ptr<const NetHosts> current_hosts();
void set_hosts(NetHosts hosts);

// Entries in lower case without a trailing dot; an entry beginning with "."
// matches every subdomain of the name after it, any other only itself.
using HostList = std::vector<std::string>;

HostList allowed_hosts(NetPurpose purpose, const NetHosts& hosts);
HostList allowed_hosts(NetPurpose purpose);
bool host_allowed(std::string_view host, const HostList& list);
bool is_loopback(const Url& url);

std::expected<void, NetError> check_url(NetPurpose purpose, const Url& url, const NetHosts& hosts);
std::expected<void, NetError> check_url(NetPurpose purpose, const Url& url);

struct TooManyRedirects {
    static constexpr std::string_view kText = "too many redirects";
    bool operator==(const TooManyRedirects&) const = default;
};
using RedirectStop = std::variant<NetError, TooManyRedirects>;

// The rule for purposes whose redirects are followed: at most five
// redirects, each target checked with check_url for the held purpose, and
// never from https down to http nor from a remote host to the local machine.
class RedirectPolicy {
public:
    static constexpr std::size_t kMaxVisited = 6;

    explicit RedirectPolicy(NetPurpose purpose, std::shared_ptr<const NetHosts> hosts = current_hosts());
    NetPurpose purpose() const { return purpose_; }

    // `visited` counts the addresses of this request so far, the first
    // included.
    std::expected<void, RedirectStop> check(const Url& from, const Url& to, std::size_t visited) const;

private:
    NetPurpose purpose_;
    std::shared_ptr<const NetHosts> hosts_;
};

inline RedirectPolicy redirect_policy(NetPurpose purpose) { return RedirectPolicy(purpose); }

}  // namespace sorvi::net
