#pragma once
// The application context: everything the page shell is built from, made in
// one call at every start of the desktop application (on a thread with a
// deep stack, see lib.cpp): the configuration, the package information, the
// window icon, the permission authority (manifests and grant table, both
// resolved at build time) and the provider of the embedded pages.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "context/app_config.h"
#include "platform/shell/assets.h"
#include "platform/shell/permissions.h"
#include "platform/shell/state.h"
#include "platform/shell/tray.h"

namespace context {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
    bool operator==(const SemVer&) const = default;
};
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Straight-alpha RGBA, rows top to bottom.
struct Image {
    std::uint32_t width = 0, height = 0;
    std::span<const std::uint8_t> rgba;
};

struct ApplicationContext {
    AppConfig config;
    PackageInfo package;
    std::optional<Image> app_icon;
    Image default_window_icon;
    std::optional<Image> tray_icon;
    std::map<std::string, platform::shell::permissions::Manifest> manifests;
    std::shared_ptr<const platform::shell::permissions::Authority> authority;
    // One empty store per command scope id, and one for the global scopes,
    // where services keep what they derive from their scopes.
    std::map<std::uint64_t, std::shared_ptr<platform::shell::ManagedState>> command_scope_stores;
    std::shared_ptr<platform::shell::ManagedState> global_scope_store;
    std::unique_ptr<platform::shell::AssetProvider> assets;
};

// The 32 x 32 window icon (pixels of static storage).
Image window_icon();
// The same picture drawn at `side` x `side` pixels (the windows' and the About dialog's).
platform::shell::Image app_icon(int side);

std::expected<ApplicationContext, std::string> generated_context(std::unique_ptr<platform::shell::AssetProvider> assets);

// The embedded grant table and manifests, as the build resolved them.
std::expected<platform::shell::permissions::GrantTable, std::string> embedded_grant_table();
std::expected<std::map<std::string, platform::shell::permissions::Manifest>, std::string> embedded_manifests();

}  // namespace context
