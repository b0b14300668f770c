/*
 * Turns permission manifests and capability declarations into a grant table, then answers from
 * that table whether a call may run and which paths or URLs it may touch. resolve expands the
 * parsed capabilities against the parsed manifests and files each grant under its command_key; the
 * table can travel as JSON in between. At call time Authority::admit picks the grants that fit the
 * caller, scope_for merges their scopes, and path_in_scope or url_in_scope tests the target. A
 * path goes through canonical_scoped_path first, because patterns are compared with its text.
 */
#include "platform/shell/permissions.h"

#include <set>

namespace platform::shell::permissions {

namespace {

using json = nlohmann::json;

// A missing key or a value that is not an array gives an empty list. Each element reaches
// ScopeValue::parse as serialized text.
std::vector<ScopeValue> values_of(const json& j, const char* key) {
    std::vector<ScopeValue> out;
    if (j.contains(key) && j.at(key).is_array())
        for (const auto& v : j.at(key)) out.push_back(ScopeValue::parse(v.dump()));
    return out;
}

// A missing key gives an empty list, but an element that is not a string throws, so callers need
// the catch blocks that parse_manifest, parse_declaration and table_from_json have.
std::vector<std::string> strings_of(const json& j, const char* key) {
    std::vector<std::string> out;
    if (j.contains(key))
        for (const auto& v : j.at(key)) out.push_back(v.get<std::string>());
    return out;
}

// Reads the shape that grant_to_json writes: either "local" or an object holding "remote". An
// absent origin counts as local, and any other shape throws.
CallOrigin origin_of(const json& j) {
    if (!j.contains("origin") || j.at("origin") == "local") return {};
    return {false, j.at("origin").at("remote").get<std::string>()};
}

// Splits "service:name" at the last ':'.
std::pair<std::string, std::string> split_reference(std::string_view ref) {
    // "core:window:allow-show" gives "core:window" and "allow-show". A reference without a colon,
    // such as "dialog", means that service's "default".
    auto at = ref.rfind(':');
    if (at == std::string_view::npos) return {std::string(ref), "default"};
    return {std::string(ref.substr(0, at)), std::string(ref.substr(at + 1))};
}

// The pointer refers into the manifest map given to resolve, so that map must stay alive and
// unchanged while these entries are in use.
struct Expanded {
    std::string service;
    const ManifestPermission* permission;
};

struct Resolver {
    const std::map<std::string, Manifest>& manifests;
    ResolveOptions options;

    // Appends the leaf permissions behind a name to out, walking defaults and sets recursively.
    // Duplicates are kept, and on an error out may already hold part of the result.
    std::expected<void, std::string> expand(const std::string& service, const std::string& name,
                                            std::vector<Expanded>& out, int depth) {
        // The depth limit is also what ends a cycle: two sets that name each other recurse until
        // depth 17 and then fail here instead of exhausting the stack.
        if (depth > 16) return std::unexpected("permission sets nest too deeply at " + service + ":" + name);
        auto m = manifests.find(service);
        if (m == manifests.end()) return std::unexpected("unknown service `" + service + "`");
        const Manifest& man = m->second;
        auto member = [&](const std::string& mem) -> std::expected<void, std::string> {
            // A member with a colon may point into another service, while a bare name stays within
            // the current one.
            if (mem.find(':') != std::string::npos) {
                auto [s, n] = split_reference(mem);
                return expand(s, n, out, depth + 1);
            }
            return expand(service, mem, out, depth + 1);
        };
        // Lookup order matters: "default" comes first, then sets, then single permissions, so a
        // set hides a permission with the same identifier.
        if (name == "default") {
            for (const auto& mem : man.defaults)
                if (auto r = member(mem); !r) return r;
            return {};
        }
        for (const auto& set : man.sets) {
            if (set.identifier != name) continue;
            for (const auto& mem : set.members)
                if (auto r = member(mem); !r) return r;
            return {};
        }
        for (const auto& p : man.permissions) {
            if (p.identifier != name) continue;
            // Outside a debug build a debug-only permission is known but adds nothing. That is a
            // success, unlike the unknown name below.
            if (!p.debug_only || options.debug_build) out.push_back({service, &p});
            return {};
        }
        return std::unexpected("unknown permission `" + service + ":" + name + "`");
    }
};

// Tests c against one bracket class and moves i past it whether or not c matches, which is why
// glob_text passes a copy of its position.
bool match_class(std::string_view pat, size_t& i, char c) {
    // pat[i] == '['; on return i is past ']'.
    size_t j = i + 1;
    bool negate = false;
    if (j < pat.size() && (pat[j] == '!' || pat[j] == '^')) {
        negate = true;
        ++j;
    }
    bool hit = false;
    bool first = true;
    // A ']' in first place is an ordinary character, so "[]x]" matches ']' or 'x'. Without the
    // first flag the class would end at once.
    while (j < pat.size() && (pat[j] != ']' || first)) {
        first = false;
        char lo = pat[j];
        char hi = lo;
        // In "[a-c]" this takes lo 'a' and hi 'c' and skips to the 'c'. In "[a-]" the character
        // after the dash is the closing bracket, so the dash stands for itself.
        if (j + 2 < pat.size() && pat[j + 1] == '-' && pat[j + 2] != ']') {
            hi = pat[j + 2];
            j += 2;
        }
        if (c >= lo && c <= hi) hit = true;
        ++j;
    }
    // If the class is never closed, j stops at pat.size() and i ends one beyond it, so the final
    // pi == p.size() test in glob_text cannot succeed on that position.
    i = j + 1;
    return hit != negate;
}

// Glob within one text; `stop` is the character "*" and "?" do not cross.
bool glob_text(std::string_view p, std::string_view t, char stop) {
    size_t pi = 0, ti = 0;
    // Only the latest star is remembered, with the text position where it began to match; star_p
    // is the pattern position just after it. For "a*c" against "abcc", the star first takes
    // nothing, then "b", then "bc", after which the last 'c' ends both texts.
    size_t star_p = std::string_view::npos, star_t = 0;
    while (ti < t.size()) {
        if (pi < p.size()) {
            char pc = p[pi];
            if (pc == '*') {
                while (pi < p.size() && p[pi] == '*') ++pi;
                star_p = pi;
                star_t = ti;
                continue;
            }
            if (pc == '?' && t[ti] != stop) {
                ++pi;
                ++ti;
                continue;
            }
            if (pc == '[') {
                size_t k = pi;
                if (t[ti] != stop && match_class(p, k, t[ti])) {
                    pi = k;
                    ++ti;
                    continue;
                }
            } else if (pc == '\\' && pi + 1 < p.size()) {
                // A backslash makes the next character literal, so "\*" matches only a star. A
                // backslash at the very end of the pattern falls through to the plain comparison
                // and matches itself.
                if (p[pi + 1] == t[ti]) {
                    pi += 2;
                    ++ti;
                    continue;
                }
            } else if (pc == t[ti]) {
                ++pi;
                ++ti;
                continue;
            }
        }
        // On a mismatch, or when the pattern ends too early, the last star takes one more
        // character and matching restarts behind it. It may not take the stop character, so the
        // match fails there.
        if (star_p != std::string_view::npos && t[star_t] != stop) {
            pi = star_p;
            ti = ++star_t;
            continue;
        }
        return false;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // The text is used up here, so what is left of the pattern may consist of stars only, since
    // those can match nothing.
    return pi == p.size();
}

// Keeps empty parts: "/a/b" gives "", "a", "b", and a trailing slash adds a final "". An absolute
// pattern therefore cannot match a relative text unless its first component is "**". The views
// point into s, which must outlive them.
std::vector<std::string_view> components(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string_view::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Matches component by component, and both lists must run out together. Only a component that is
// exactly "**" can span several; inside a longer one such as "a**" the stars act as a single "*".
bool glob_components(const std::vector<std::string_view>& p, size_t pi, const std::vector<std::string_view>& t,
                     size_t ti) {
    if (pi == p.size()) return ti == t.size();
    if (p[pi] == "**") {
        for (size_t k = ti; k <= t.size(); ++k)
            if (glob_components(p, pi + 1, t, k)) return true;
        return false;
    }
    if (ti == t.size()) return false;
    return glob_text(p[pi], t[ti], '/') && glob_components(p, pi + 1, t, ti + 1);
}

// Replaces a leading $APPDATA or $RESOURCE with the real folder. The root is resolved through
// symbolic links because the path it is compared with has been resolved too; otherwise a linked
// root would never match. If resolving fails, the root is used as it was given.
std::string expand_roots(std::string_view pattern, const ScopeRoots& roots) {
    auto canon = [](const std::filesystem::path& p) {
        std::error_code ec;
        auto c = std::filesystem::weakly_canonical(p, ec);
        return (ec ? p : c).string();
    };
    for (auto [var, root] : {std::pair<std::string_view, const std::filesystem::path*>{"$APPDATA", &roots.app_data},
                             {"$RESOURCE", &roots.resource}}) {
        // The name must end the pattern or be followed by a slash, so "$APPDATA/x" is expanded but
        // "$APPDATAX" stays literal.
        if (pattern.starts_with(var) && (pattern.size() == var.size() || pattern[var.size()] == '/')) {
            if (root->empty()) return {};  // no such folder: the entry matches nothing
            return canon(*root) + std::string(pattern.substr(var.size()));
        }
    }
    return std::string(pattern);
}

// True as soon as one entry matches; an empty list never does. Entries that are not objects or
// hold no string under field are skipped. Non-null roots select both placeholder expansion and
// path mode.
bool any_match(const std::vector<ScopeValue>& values, const char* field, std::string_view text,
               const ScopeRoots* roots) {
    for (const auto& v : values) {
        if (!v.is_object() || !v.contains(field) || !v.at(field).is_string()) continue;
        std::string pat = v.at(field).get<std::string>();
        if (roots) {
            pat = expand_roots(pat, *roots);
            if (pat.empty()) continue;
        }
        if (glob_match(pat, text, roots != nullptr)) return true;
    }
    return false;
}

json grant_to_json(const CommandGrant& g) {
    json j = json::object();
    j["origin"] = g.origin.local ? json("local") : json{{"remote", g.origin.remote_pattern}};
    j["windows"] = g.windows;
    j["webviews"] = g.webviews;
    // The key is left out when the grant has no scope, and table_from_json takes its absence as no
    // scope.
    if (g.scope_id) j["scope_id"] = *g.scope_id;
    return j;
}

}  // namespace

// Builds the key shared by resolve, which files grants, and admit, which looks them up, so both
// sides must spell it alike. "core:window" with "show" gives "plugin:window|show"; "window" gives
// the same key.
std::string command_key(std::string_view service, std::string_view operation) {
    std::string_view s = service;
    if (s.starts_with("core:")) s.remove_prefix(5);
    return "plugin:" + std::string(s) + "|" + std::string(operation);
}

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool valid_pattern(std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '[') {
            // The search starts two characters on because a ']' right after '[' is a member of the
            // class, as in match_class. "[]" is thus rejected while "[]]" passes.
            size_t close = pattern.find(']', i + 2);
            if (close == std::string_view::npos) return false;
            i = close;
        } else if (pattern[i] == ']') {
            return false;
        }
    }
    return !pattern.empty();
}

bool glob_match(std::string_view pattern, std::string_view text, bool path_mode) {
    if (!path_mode) return glob_text(pattern, text, '\0');
    return glob_components(components(pattern), 0, components(text), 0);
}

// Missing required keys and wrong types throw inside the JSON library; the catch turns them into
// an error string, so no half-read manifest is returned.
std::expected<Manifest, std::string> parse_manifest(const nlohmann::json& j) {
    try {
        Manifest m;
        m.service = j.at("service").get<std::string>();
        m.defaults = strings_of(j, "default");
        for (const auto& p : j.at("permissions")) {
            ManifestPermission mp;
            mp.identifier = p.at("identifier").get<std::string>();
            if (p.contains("commands")) {
                mp.allow_commands = strings_of(p.at("commands"), "allow");
                mp.deny_commands = strings_of(p.at("commands"), "deny");
            }
            if (p.contains("scope")) {
                mp.scope.allow = values_of(p.at("scope"), "allow");
                mp.scope.deny = values_of(p.at("scope"), "deny");
            }
            mp.debug_only = p.value("debug_only", false);
            m.permissions.push_back(std::move(mp));
        }
        if (j.contains("sets"))
            for (const auto& s : j.at("sets"))
                m.sets.push_back({s.at("identifier").get<std::string>(), strings_of(s, "permissions")});
        return m;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("manifest: ") + e.what());
    }
}

// A permission entry is either a bare reference or an object that adds its own allow and deny
// scope values. Names are not looked up and patterns are not checked here; resolve does that.
std::expected<std::vector<Capability>, std::string> parse_declaration(const nlohmann::json& j) {
    try {
        std::vector<Capability> out;
        for (const auto& c : j.at("capabilities")) {
            Capability cap;
            cap.identifier = c.at("identifier").get<std::string>();
            cap.windows = strings_of(c, "windows");
            cap.webviews = strings_of(c, "webviews");
            cap.origin = origin_of(c);
            for (const auto& e : c.at("permissions")) {
                GrantEntry g;
                if (e.is_string()) {
                    g.identifier = e.get<std::string>();
                } else {
                    g.identifier = e.at("identifier").get<std::string>();
                    g.allow = values_of(e, "allow");
                    g.deny = values_of(e, "deny");
                }
                cap.permissions.push_back(std::move(g));
            }
            out.push_back(std::move(cap));
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("capabilities: ") + e.what());
    }
}

// Expands each permission entry on its own, so the scope of one entry stays apart from that of the
// next. The first bad pattern or unknown name ends the run with an error and no table.
std::expected<GrantTable, std::string> resolve(const std::vector<Capability>& capabilities,
                                               const std::map<std::string, Manifest>& manifests,
                                               ResolveOptions options) {
    GrantTable table;
    Resolver r{manifests, options};
    std::uint64_t next_scope = 1;
    for (const auto& cap : capabilities) {
        for (const auto& l : cap.windows)
            if (!valid_pattern(l)) return std::unexpected("invalid window label pattern `" + l + "`");
        for (const auto& l : cap.webviews)
            if (!valid_pattern(l)) return std::unexpected("invalid webview label pattern `" + l + "`");
        for (const auto& entry : cap.permissions) {
            auto [service, name] = split_reference(entry.identifier);
            std::vector<Expanded> perms;
            if (auto ok = r.expand(service, name, perms, 0); !ok) return std::unexpected(ok.error());

            std::vector<std::pair<std::string, std::string>> allowed, denied;  // (service, op)
            // Values written in the capability entry come first, and those of each expanded
            // permission are appended. All commands of the entry share the sum.
            ScopeSet scope{entry.allow, entry.deny};
            for (const auto& e : perms) {
                for (const auto& op : e.permission->allow_commands) allowed.emplace_back(e.service, op);
                for (const auto& op : e.permission->deny_commands) denied.emplace_back(e.service, op);
                scope.allow.insert(scope.allow.end(), e.permission->scope.allow.begin(), e.permission->scope.allow.end());
                scope.deny.insert(scope.deny.end(), e.permission->scope.deny.begin(), e.permission->scope.deny.end());
            }
            // An entry that yields no commands has nothing to attach a scope to, so its values go
            // to the service named in the entry and scope_for later adds them to that service's
            // calls.
            if (allowed.empty() && denied.empty()) {
                if (scope.allow.empty() && scope.deny.empty()) continue;
                auto& g = table.global_scopes[service];
                g.allow.insert(g.allow.end(), scope.allow.begin(), scope.allow.end());
                g.deny.insert(g.deny.end(), scope.deny.begin(), scope.deny.end());
                continue;
            }
            std::optional<std::uint64_t> scope_id;
            // Ids start at 1 and are used up only by entries that have scope values. An entry
            // without any leaves scope_id empty.
            if (!scope.allow.empty() || !scope.deny.empty()) {
                scope_id = next_scope++;
                table.command_scopes[*scope_id] = scope;
            }
            CommandGrant grant{cap.origin, cap.windows, cap.webviews, scope_id};
            // Each command gets its own copy of the grant, but the copies carry the same scope id,
            // which scope_for relies on to merge a scope once.
            for (const auto& [s, op] : allowed) table.allowed[command_key(s, op)].push_back(grant);
            for (const auto& [s, op] : denied) table.denied[command_key(s, op)].push_back(grant);
        }
    }
    table.app_commands_checked = false;
    return table;
}

// The ordered type keeps the top-level keys and the allow/deny pairs in the order written here.
// The grant objects use the plain type, which sorts its keys.
nlohmann::ordered_json table_to_json(const GrantTable& t) {
    auto grants = [](const std::map<std::string, std::vector<CommandGrant>>& m) {
        json o = json::object();
        for (const auto& [k, list] : m) {
            json a = json::array();
            for (const auto& g : list) a.push_back(grant_to_json(g));
            o[k] = a;
        }
        return o;
    };
    auto scope = [](const ScopeSet& s) {
        return nlohmann::ordered_json{{"allow", s.allow}, {"deny", s.deny}};
    };
    nlohmann::ordered_json j;
    j["allowed"] = grants(t.allowed);
    j["denied"] = grants(t.denied);
    nlohmann::ordered_json cs = nlohmann::ordered_json::object();
    // JSON object keys must be strings, so ids are written as decimal text; table_from_json turns
    // them back with std::stoull.
    for (const auto& [id, s] : t.command_scopes) cs[std::to_string(id)] = scope(s);
    j["command_scopes"] = cs;
    nlohmann::ordered_json gs = nlohmann::ordered_json::object();
    for (const auto& [svc, s] : t.global_scopes) gs[svc] = scope(s);
    j["global_scopes"] = gs;
    j["app_commands_checked"] = t.app_commands_checked;
    return j;
}

// Reads what table_to_json writes. All five top-level keys are required, and a missing one, a
// wrong type or an id that is not a number ends in the catch as an error string.
std::expected<GrantTable, std::string> table_from_json(const nlohmann::json& j) {
    try {
        GrantTable t;
        auto grants = [](const json& o, std::map<std::string, std::vector<CommandGrant>>& m) {
            for (const auto& [k, list] : o.items()) {
                for (const auto& g : list) {
                    CommandGrant cg{origin_of(g), strings_of(g, "windows"), strings_of(g, "webviews"), std::nullopt};
                    if (g.contains("scope_id")) cg.scope_id = g.at("scope_id").get<std::uint64_t>();
                    for (const auto& l : cg.windows)
                        if (!valid_pattern(l)) throw std::runtime_error("invalid window label pattern `" + l + "`");
                    m[k].push_back(std::move(cg));
                }
            }
        };
        grants(j.at("allowed"), t.allowed);
        grants(j.at("denied"), t.denied);
        for (const auto& [id, s] : j.at("command_scopes").items())
            t.command_scopes[std::stoull(id)] = {values_of(s, "allow"), values_of(s, "deny")};
        for (const auto& [svc, s] : j.at("global_scopes").items())
            t.global_scopes[svc] = {values_of(s, "allow"), values_of(s, "deny")};
        t.app_commands_checked = j.at("app_commands_checked").get<bool>();
        return t;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("grant table: ") + e.what());
    }
}

// Returns the grants that fit the caller, or nullopt if the call is refused; a returned list is
// never empty. The caller passes the list to scope_for to learn what the call may touch.
std::optional<std::vector<CommandGrant>> Authority::admit(std::string_view key, std::string_view window,
                                                          std::string_view webview, const CallOrigin& origin,
                                                          std::string_view page_url) const {
    const std::string k(key);
    // A denial goes by key alone: one denied entry refuses the command for every window and
    // origin, whatever the allowed list holds.
    if (table_.denied.contains(k)) return std::nullopt;
    auto it = table_.allowed.find(k);
    if (it == table_.allowed.end()) return std::nullopt;
    std::vector<CommandGrant> hits;
    for (const auto& g : it->second) {
        // Local and remote never mix. A local grant needs a local caller, and a remote grant needs
        // a non-local caller whose page URL matches the pattern.
        bool origin_ok = g.origin.local ? origin.local
                                        : (!origin.local && glob_match(g.origin.remote_pattern, page_url, false));
        if (!origin_ok) continue;
        bool label_ok = false;
        // One matching label of either kind is enough. A grant that lists neither windows nor
        // webviews fits no caller.
        for (const auto& p : g.webviews) label_ok = label_ok || glob_match(p, webview, false);
        for (const auto& p : g.windows) label_ok = label_ok || glob_match(p, window, false);
        if (label_ok) hits.push_back(g);
    }
    if (hits.empty()) return std::nullopt;
    return hits;
}

// Merges the scopes of the admitted grants with the global scope of the service. The service name
// must be spelled as in the capability entry, since this lookup does not strip "core:" as
// command_key does.
ScopeSet Authority::scope_for(std::string_view service, const std::vector<CommandGrant>& grants) const {
    ScopeSet out;
    std::set<std::uint64_t> seen;
    for (const auto& g : grants) {
        // Several grants can carry the same scope id, for example when two permissions of one
        // entry allow the same command. The set makes sure its values are added once.
        if (!g.scope_id || !seen.insert(*g.scope_id).second) continue;
        auto it = table_.command_scopes.find(*g.scope_id);
        if (it == table_.command_scopes.end()) continue;
        out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
        out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
    }
    if (auto it = table_.global_scopes.find(std::string(service)); it != table_.global_scopes.end()) {
        out.allow.insert(out.allow.end(), it->second.allow.begin(), it->second.allow.end());
        out.deny.insert(out.deny.end(), it->second.deny.begin(), it->second.deny.end());
    }
    return out;
}

// Gives the absolute, link-free form that path_in_scope expects. An existing target is resolved
// whole; for a file still to be created, the parent folder is resolved and the name appended.
std::expected<std::filesystem::path, std::string> canonical_scoped_path(std::string_view path) {
    namespace fs = std::filesystem;
    if (path.empty()) return std::unexpected(std::string("empty path"));
    // System calls take NUL-terminated strings and would stop at this byte, so the path opened
    // would be shorter than the one checked.
    if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("path holds a NUL byte"));
    fs::path p{std::string(path)};
    if (!p.is_absolute()) return std::unexpected("path is not absolute: " + std::string(path));
    // Compares whole components, so a name such as "a..b" is accepted while "/a/../b" is refused.
    for (const auto& c : p)
        if (c == "..") return std::unexpected("path holds \"..\": " + std::string(path));
    std::error_code ec;
    // symlink_status does not follow a final link, so a dangling link counts as present.
    // fs::canonical then fails on it and the path is refused instead of being taken for a new
    // file.
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec) {
        auto c = fs::canonical(p, ec);
        if (ec) return std::unexpected("path cannot be resolved: " + std::string(path));
        return c;
    }
    auto name = p.filename();
    if (name.empty() || name == ".") return std::unexpected("path names no file: " + std::string(path));
    // If "/tmp" links to "/private/tmp", a new "/tmp/n.txt" becomes "/private/tmp/n.txt". The
    // parent must already exist, because canonical fails on a missing folder.
    auto parent = fs::canonical(p.parent_path(), ec);
    if (ec) return std::unexpected("folder does not exist: " + p.parent_path().string());
    return parent / name;
}

// Needs at least one allow match and no deny match, so an empty allow list refuses everything and
// deny wins over allow. The path must come from canonical_scoped_path, as links are not resolved
// here.
bool path_in_scope(const ScopeSet& scope, const std::filesystem::path& canonical, const ScopeRoots& roots) {
    const std::string text = canonical.string();
    return any_match(scope.allow, "path", text, &roots) && !any_match(scope.deny, "path", text, &roots);
}

// Follows the same allow and deny rule with the "url" field. Null roots mean no placeholder
// expansion and text mode, so the URL is matched as one string.
bool url_in_scope(const ScopeSet& scope, std::string_view url) {
    return any_match(scope.allow, "url", url, nullptr) && !any_match(scope.deny, "url", url, nullptr);
}

}  // namespace platform::shell::permissions
