#pragma once
// The application configuration the shell is built from: identity, the
// content-security policy, the asset scope, the front-end's location,
// packaging data and the update service's settings. Built in code at every
// start, never read from a file; it declares no window and no tray icon.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace context {

struct PathScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool require_literal_leading_dot = false;  // false: wildcards match dot names
};

struct AppSection {
    std::vector<std::string> windows;  // none: both windows are made in code
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    std::vector<std::string> csp_untouched_directives;
    PathScope asset_scope;
    std::vector<std::string> capabilities;  // empty: every declared capability
    bool freeze_prototype = false;
    bool private_api = true;
    bool global_api_object = false;
};

struct BuildSection {
    std::string dev_url;
    std::string frontend_dir;
    bool remove_unused_commands = false;
};

struct BundleSection {
    std::vector<std::string> icons;
    std::string macos_minimum_system_version;
    int dmg_window_width = 0, dmg_window_height = 0;
    int dmg_app_x = 0, dmg_app_y = 0, dmg_link_x = 0, dmg_link_y = 0;
    std::string ios_minimum_system_version;
    std::string rpm_release;
};

struct AppConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> executable_name;
    std::optional<std::string> version;
    std::string identifier;
    AppSection app;
    BuildSection build;
    BundleSection bundle;
    // Per service, the JSON it is handed when it starts ("updater").
    std::map<std::string, nlohmann::json> service_settings;
};

// The product's update public key: base64 of a minisign public-key file.
inline constexpr const char* kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjgzMjg3RjU0MUY4MjE1MwpSV1JUSWZoQjlZY3lhTHpMS2s1VWRIOWM3LzI3QXFxVDhHYUN4QlNNUm16d1pLem9GRitwbFFFdQo=";

AppConfig build_app_config();

// The policy a served page gets: the configured one with a script directive
// seeded from default-src when it has none, the hash sources added to the
// script and style directives except those the configuration leaves untouched.
std::string page_policy(const AppConfig& config, const std::vector<std::string>& script_hashes,
                        const std::vector<std::string>& style_hashes);

}  // namespace context
