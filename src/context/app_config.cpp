/*
 * Fills the application configuration from constants and later turns its content-security policy
 * into the text for one page. build_app_config starts from a default AppConfig, so a field it does
 * not set keeps the default from the header. page_policy reads the policy and the untouched list
 * from such a configuration and edits a parsed copy, so calls for different pages don't affect
 * each other.
 */
#include "context/app_config.h"

#include <algorithm>
#include <sstream>

#include "app_identity.h"
#include "sorvi/net/policy.h"
#include "version.h"

namespace context {

AppConfig build_app_config() {
    AppConfig c;
    c.product_name = std::string(vokra::kProductName);
    c.executable_name = std::string(vokra::kProductName);
    c.version = vokra::build_version();
    c.identifier = std::string(vokra::kAppIdentifier);

    c.app.csp =
        "default-src 'self'; img-src 'self' asset: http://asset.localhost data:; media-src 'self' asset: "
        "http://asset.localhost blob:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; connect-src 'self' "
        "ipc: http://ipc.localhost; object-src 'none'; base-uri 'none'";
    // Browsers ignore 'unsafe-inline' in a directive that also carries a hash, so adding style
    // hashes here would block the inline styles the policy above permits.
    c.app.csp_untouched_directives = {"style-src"};
    c.app.asset_scope.allow = {"$APPDATA/recordings/**", "$APPDATA/moter/*/mikrofon.wav",
                               "$APPDATA/moter/*/system.wav"};

    c.build.dev_url = "http://localhost:1420/";
    c.build.frontend_dir = "../dist";

    c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.bundle.macos_minimum_system_version = "10.13";
    c.bundle.dmg_window_width = 660;
    c.bundle.dmg_window_height = 400;
    c.bundle.dmg_app_x = 180;
    c.bundle.dmg_app_y = 170;
    c.bundle.dmg_link_x = 480;
    c.bundle.dmg_link_y = 170;
    c.bundle.ios_minimum_system_version = "14.0";
    c.bundle.rpm_release = "1";

    const sorvi::net::NetHosts hosts;
    nlohmann::json updater = nlohmann::json::object();
    // The braces make this a JSON array with one element, not a plain string.
    updater["endpoints"] = {"https://" + hosts.backend + std::string(sorvi::net::kUpdateStoragePath) +
                            "stabil/latest.json"};
    updater["pubkey"] = kUpdatePublicKey;
    updater["windows"] = {{"installMode", "passive"}};
    c.service_settings["updater"] = std::move(updater);
    return c;
}

std::string page_policy(const AppConfig& config, const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& style_hashes) {
    struct Directive {
        std::string name;
        std::string sources;
    };
    std::vector<Directive> ds;
    std::stringstream in(config.app.csp.value_or(""));
    std::string part;
    while (std::getline(in, part, ';')) {
        // Drops the space after each semicolon and skips blank pieces, so a trailing ';' adds no
        // directive.
        auto b = part.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        part = part.substr(b);
        auto sp = part.find(' ');
        ds.push_back({part.substr(0, sp), sp == std::string::npos ? "" : part.substr(sp + 1)});
    }
    auto untouched = [&](const std::string& name) {
        const auto& u = config.app.csp_untouched_directives;
        return std::find(u.begin(), u.end(), name) != u.end();
    };
    auto find = [&](const std::string& name) {
        return std::find_if(ds.begin(), ds.end(), [&](const Directive& d) { return d.name == name; });
    };
    auto add = [&](const std::string& name, const std::vector<std::string>& hashes) {
        if (hashes.empty() || untouched(name)) return;
        auto it = find(name);
        // A page with its own script-src no longer falls back to default-src, so the new directive
        // copies those sources first. With default-src 'self' and one hash H, it becomes
        // "script-src 'self' H"; without the copy, the page's own script files would be blocked.
        if (it == ds.end()) {
            auto def = find("default-src");
            ds.push_back({name, def == ds.end() ? "" : def->sources});
            // push_back may have moved the elements, so the iterator is taken afresh.
            it = ds.end() - 1;
        }
        for (const auto& h : hashes) it->sources += (it->sources.empty() ? "" : " ") + h;
    };
    add("script-src", script_hashes);
    add("style-src", style_hashes);
    std::string out;
    for (const auto& d : ds) {
        if (!out.empty()) out += "; ";
        out += d.name;
        if (!d.sources.empty()) out += " " + d.sources;
    }
    return out;
}

}  // namespace context
