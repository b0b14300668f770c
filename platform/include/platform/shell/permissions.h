#pragma once
// The shell's permission system: which service operations a page may call.
//
// A service publishes a manifest (its permissions, each allowing or denying
// operations and carrying scope values, and named sets of them). The
// application declares capabilities: for some windows and an origin, a list
// of permission references ("fs:read-all", "core:default", or one with
// inline scope values). The build resolves the declaration against the
// manifests into a GrantTable; at run time the Authority admits a call by its
// key ("plugin:<service>|<operation>"), the calling window's label and the
// page's origin, and gives the scope values the operation must respect.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell::permissions {

using ScopeValue = nlohmann::ordered_json;

struct ScopeSet {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
    bool operator==(const ScopeSet&) const = default;
};

// Where a calling page comes from: the application's own pages, or a remote
// URL matching a pattern.
struct CallOrigin {
    bool local = true;
    std::string remote_pattern;
    bool operator==(const CallOrigin&) const = default;
};

struct CommandGrant {
    CallOrigin origin;
    std::vector<std::string> windows;   // label patterns
    std::vector<std::string> webviews;  // label patterns
    std::optional<std::uint64_t> scope_id;
    bool operator==(const CommandGrant&) const = default;
};

struct GrantTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeSet> command_scopes;
    std::map<std::string, ScopeSet> global_scopes;
    bool app_commands_checked = false;
    bool operator==(const GrantTable&) const = default;
};

struct ManifestPermission {
    std::string identifier;
    std::vector<std::string> allow_commands;
    std::vector<std::string> deny_commands;
    ScopeSet scope;
    bool debug_only = false;  // left out of a release build's resolution
};

struct ManifestSet {
    std::string identifier;
    std::vector<std::string> members;  // names within the manifest (the core's: full references)
};

struct Manifest {
    std::string service;               // "fs", "core:window", "core"
    std::vector<std::string> defaults;  // members of "default"
    std::vector<ManifestPermission> permissions;
    std::vector<ManifestSet> sets;
};

struct GrantEntry {
    std::string identifier;  // "service:name"
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    CallOrigin origin;
    std::vector<GrantEntry> permissions;
};

// JSON forms (the data files of the manifests and the declaration, and the
// resolved table the build embeds).
std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& j);
std::expected<std::vector<Capability>, std::string> parse_declaration(const nlohmann::json& j);
nlohmann::ordered_json table_to_json(const GrantTable& t);
std::expected<GrantTable, std::string> table_from_json(const nlohmann::json& j);

struct ResolveOptions {
    bool debug_build = false;
};

// Resolves the capabilities, in order, into the grant table. Fails on an
// unknown service, permission or set, or a label that is not a pattern.
std::expected<GrantTable, std::string> resolve(const std::vector<Capability>& capabilities,
                                               const std::map<std::string, Manifest>& manifests,
                                               ResolveOptions options = {});

// "plugin:" + service without a leading "core:" + "|" + operation.
std::string command_key(std::string_view service, std::string_view operation);

// Glob matching: "*" (within one path component for paths), "**" (any
// number of components), "?", "[...]"; wildcards also match names that begin
// with a dot. `path_mode` keeps "*" and "?" from crossing "/".
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode);
bool valid_pattern(std::string_view pattern);

// The text of a refused call.
std::string not_allowed_text(std::string_view key);

// The folders that "$APPDATA" and "$RESOURCE" stand for.
struct ScopeRoots {
    std::filesystem::path app_data;
    std::filesystem::path resource{};
};

class Authority {
public:
    Authority() = default;
    explicit Authority(GrantTable table) : table_(std::move(table)) {}

    const GrantTable& table() const { return table_; }

    // The grants that admit the call, or nullopt when it is refused.
    std::optional<std::vector<CommandGrant>> admit(std::string_view key, std::string_view window,
                                                   std::string_view webview, const CallOrigin& origin,
                                                   std::string_view page_url = {}) const;

    // The scope an admitted call works in: the command scopes of its grants
    // and the global scope of its service, together.
    ScopeSet scope_for(std::string_view service, const std::vector<CommandGrant>& grants) const;

private:
    GrantTable table_;
};

// Canonicalises a path for a scope check: absolute, no NUL and no ".."
// component; symlinks resolved, and for a file that does not exist yet its
// folder (which must exist). An error text otherwise.
std::expected<std::filesystem::path, std::string> canonical_scoped_path(std::string_view path);

// Whether a canonical path lies in the scope's "path" values ($APPDATA and
// $RESOURCE expanded to their canonical folders): an allow entry matches and
// no deny entry does.
bool path_in_scope(const ScopeSet& scope, const std::filesystem::path& canonical, const ScopeRoots& roots);
// The same for "url" values.
bool url_in_scope(const ScopeSet& scope, std::string_view url);

}  // namespace platform::shell::permissions
