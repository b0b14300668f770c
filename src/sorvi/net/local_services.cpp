/*
 * Reads addresses for locally run services from an environment, checks them, and holds one set of
 * them for the process. Reading and holding are separate steps: read_local_services returns a
 * value, and local_services stays empty until a caller passes one to set_local_services. A
 * variable that fails a check leaves its field empty and adds a line to refused, so a bad value
 * does not stop the others from being read.
 */
#include "sorvi/net/local_services.h"

#include <mutex>

#include "sorvi/net/policy.h"
#include "sorvi/net/url.h"

namespace sorvi::net {

namespace {

// Guards g_services, which is copied in and out whole. g_source is used without it, so it has to
// be set before other threads can ask for it.
std::mutex g_mu;
LocalServices g_services;
LocalServicesSource g_source = nullptr;

// A loopback http(s) address without a user, or the reason it is refused.
std::optional<std::string> loopback_address(std::string_view variable, const std::string& value,
                                            bool path_allowed, std::vector<std::string>& refused) {
    auto url = Url::parse(value);
    const auto refuse = [&](std::string_view why) {
        refused.push_back(std::string(variable) + " ignored: " + std::string(why));
        return std::nullopt;
    };
    if (!url) return refuse("not an address");
    if (url->scheme() != "http" && url->scheme() != "https") return refuse("not http or https");
    if (!url->user().empty() || url->password()) return refuse("holds a user or a password");
    if (!is_loopback(*url)) return refuse("not on this machine (only loopback addresses are taken)");
    if (!path_allowed && url->path() != "/" && !url->path().empty()) return refuse("has a path");
    std::string out = value;
    if (!path_allowed)
        while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

}  // namespace

LocalServices read_local_services(const platform::system::Environment& env) {
    LocalServices s;
    if (auto v = env.get(kBackendVariable); v && !v->empty())
        s.backend = loopback_address(kBackendVariable, *v, false, s.refused);
    auto manifest = env.get(kReleaseVariable);
    auto key = env.get(kReleaseKeyVariable);
    if (manifest && !manifest->empty()) {
        if (!key || key->empty())
            s.refused.push_back(std::string(kReleaseVariable) + " ignored: " + std::string(kReleaseKeyVariable) +
                                " is not set");
        else if ((s.release_manifest = loopback_address(kReleaseVariable, *manifest, true, s.refused)))
            s.release_key = *key;
    }
    return s;
}

LocalServices local_services_from_environment() { return read_local_services(platform::system::process_environment()); }

void set_local_services_source(LocalServicesSource source) { g_source = source; }

LocalServices local_services_of_this_build() { return g_source ? g_source() : LocalServices{}; }

void set_local_services(LocalServices services) {
    std::lock_guard lk(g_mu);
    g_services = std::move(services);
}

LocalServices local_services() {
    std::lock_guard lk(g_mu);
    return g_services;
}

}  // namespace sorvi::net
