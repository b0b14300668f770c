// The capability declaration resolved against the shell's manifests: the
// table as first documented, where the shipped table departs from it, and
// admission and scope checks over the shipped one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "context/context.h"
#include "platform/shell/permissions.h"
#include "temp_dir.h"

namespace {

namespace perm = platform::shell::permissions;
namespace fs = std::filesystem;

// Turns capability declarations and service manifests into grant tables and pins what those tables
// allow. JSON read from the source tree goes through the parsers into perm::resolve, and the
// resulting table is either inspected directly or wrapped in a perm::Authority. There admit picks
// the grants that cover a key, window and origin, and scope_for turns those grants into the scope
// that paths and URLs are checked against. The manifests are read from disk again on each call, so
// the tests share no table and can run in any order. Counts and lists are exact, so a change to a
// manifest or declaration that alters the table has to be matched here.
nlohmann::json read_json(const fs::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

// Keyed by the service named inside each manifest, not by its file name. Two files that name the
// same service would therefore leave one entry and show up in the count of 22 below.
std::map<std::string, perm::Manifest> manifests() {
    std::map<std::string, perm::Manifest> out;
    // Each entry in the folder is parsed as JSON, so a stray file of another kind would throw here
    // and fail the test that asked.
    for (const auto& e : fs::directory_iterator(fs::path(VOKRA_SOURCE_DIR) / "platform/src/shell/manifests")) {
        auto m = perm::parse_manifest(read_json(e.path()));
        // A non-fatal check: the loop goes on to report further bad manifests, and the guard on
        // the next line keeps a failed result from being dereferenced.
        EXPECT_TRUE(m) << e.path();
        if (m) out[m->service] = *m;
    }
    return out;
}

// The debug flag is an argument to the resolver and not taken from how the tests were built, so
// one binary can compare the debug and release tables of the same declaration. The error text is
// streamed only when a check fails, which is why error() may be named after a successful result.
perm::GrantTable resolve_file(const fs::path& declaration, bool debug) {
    auto caps = perm::parse_declaration(read_json(declaration));
    EXPECT_TRUE(caps) << caps.error();
    auto t = perm::resolve(*caps, manifests(), {.debug_build = debug});
    EXPECT_TRUE(t) << t.error();
    return *t;
}

// Resolved as a debug build so that it can be set against the shipped debug table. Resolved
// otherwise, the devtools key would count as a difference between the two declarations.
perm::GrantTable documented() {
    return resolve_file(fs::path(VOKRA_SOURCE_DIR) / "src/tests/fixtures/capabilities-documented.json", true);
}

// Counts grants and not keys, as one key can carry several. For the documented table that is 136
// keys but 152 grants.
size_t grant_count(const perm::GrantTable& t) {
    size_t n = 0;
    for (const auto& [_, g] : t.allowed) n += g.size();
    return n;
}

// Compared whole with a grant's window list, so the order of the labels counts as well as their
// presence.
const std::vector<std::string> kBoth = {"main", "recording_overlay"};
const std::vector<std::string> kMain = {"main"};

TEST(GrantTable, DeclarationAsSpecifiedResolvesToItsTable) {
    EXPECT_EQ(manifests().size(), 22u);
    const auto t = documented();
    EXPECT_EQ(t.allowed.size(), 136u);
    // The 16 grants beyond one per key are accounted for below: two more for open, one more for
    // each of ten reading operations and one more for each of four updater operations, 2 + 10 + 4.
    EXPECT_EQ(grant_count(t), 152u);
    EXPECT_TRUE(t.denied.empty());
    EXPECT_FALSE(t.app_commands_checked);
    // The first and last keys in sorted order; a new key that sorts outside this range moves one
    // of them.
    EXPECT_EQ(t.allowed.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(t.allowed.rbegin()->first, "plugin:window|title");

    // Grants per key: open three, the reading operations two, each updater
    // operation two (both windows, then the main window), the rest one.
    std::map<std::string, size_t> counts;
    // Copied into a plain map so that a missing key reads as 0 and fails its comparison with the
    // operation's name, where at() would throw and end the test.
    for (const auto& [k, g] : t.allowed) counts[k] = g.size();
    EXPECT_EQ(counts["plugin:fs|open"], 3u);
    for (const char* op : {"exists", "fstat", "lstat", "read", "read_file", "read_text_file", "read_text_file_lines",
                           "read_text_file_lines_next", "seek", "stat"})
        EXPECT_EQ(counts[std::string("plugin:fs|") + op], 2u) << op;
    for (const char* op : {"read_dir", "watch", "unwatch", "write", "write_file"})
        EXPECT_EQ(counts[std::string("plugin:fs|") + op], 1u) << op;
    for (const char* op : {"check", "download", "install", "download_and_install"}) {
        const auto& g = t.allowed.at(std::string("plugin:updater|") + op);
        // Fatal, because both elements are indexed right after. The order is pinned too: the grant
        // for both windows comes first.
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[0].windows, kBoth);
        EXPECT_EQ(g[1].windows, kMain);
    }
    EXPECT_EQ(t.allowed.at("plugin:window|start_dragging").front().windows, kMain);

    // One command scope, named by open_path alone.
    ASSERT_EQ(t.command_scopes.size(), 1u);
    // A scope is stored under the id that grants carry in scope_id; with a single command scope
    // that id is 1.
    EXPECT_EQ(t.command_scopes.at(1).allow.front()["path"], "$RESOURCE/resources/THIRD-PARTY-NOTICES.txt");
    // The equality works both ways: each grant of open_path must name a scope, and a scope id on a
    // grant of another key fails as well.
    for (const auto& [k, g] : t.allowed)
        for (const auto& one : g) EXPECT_EQ(one.scope_id.has_value(), k == "plugin:opener|open_path") << k;
    std::vector<std::string> fs_paths, urls;
    for (const auto& v : t.global_scopes.at("fs").allow) fs_paths.push_back(v["path"]);
    for (const auto& v : t.global_scopes.at("opener").allow) urls.push_back(v["url"]);
    EXPECT_EQ(fs_paths, (std::vector<std::string>{"$RESOURCE", "$RESOURCE/**", "$APPDATA", "$APPDATA/**/*"}));
    EXPECT_EQ(urls, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
    EXPECT_EQ(t.global_scopes.size(), 2u);

    // Services with manifests but no grant, and the managing fs operations.
    for (const auto& [k, _] : t.allowed)
        for (const char* svc : {"plugin:store|", "plugin:log|", "plugin:autostart|", "plugin:global-shortcut|", "plugin:os|"})
            EXPECT_FALSE(k.starts_with(svc)) << k;
    // Asks for the key itself, so even an entry with an empty grant list would fail.
    for (const char* op : {"mkdir", "remove", "rename", "copy_file", "truncate", "create"})
        EXPECT_FALSE(t.allowed.contains(std::string("plugin:fs|") + op)) << op;
}

// The shipped declaration departs from the documented one in exactly these
// ways: the overlay gets no fs, process or updater grant (the main window
// keeps one of each), writes carry a scope that denies the stores of settings,
// history and the owner, devtools are a debug build's only, and both pages
// may write to the native log (their uncaught errors).
TEST(GrantTable, ShippedTableDepartsOnlyWhereMended) {
    // The debug table serves for comparison with the documented one, which is also resolved as
    // debug; the release table serves for the checks on devtools, scopes and the log.
    const auto doc = documented();
    const auto shipped = resolve_file(fs::path(VOKRA_SOURCE_DIR) / "src/context/capabilities.json", false);
    const auto shipped_debug = resolve_file(fs::path(VOKRA_SOURCE_DIR) / "src/context/capabilities.json", true);
    EXPECT_TRUE(shipped_debug.allowed.contains("plugin:webview|internal_toggle_devtools"));
    EXPECT_FALSE(shipped.allowed.contains("plugin:webview|internal_toggle_devtools"));

    std::set<std::string> changed;
    // Looks one way only, from the documented keys to the shipped ones: a key that is gone or
    // whose grants differ is collected. Keys that are new in the shipped table are caught by the
    // size check further down.
    for (const auto& [k, g] : doc.allowed) {
        auto it = shipped_debug.allowed.find(k);
        if (it == shipped_debug.allowed.end() || it->second != g) changed.insert(k);
    }
    for (const auto& k : changed) {
        const bool main_only_service =
            k.starts_with("plugin:fs|") || k.starts_with("plugin:process|") || k.starts_with("plugin:updater|");
        EXPECT_TRUE(main_only_service) << k;
        // at() throws for a key that has disappeared, so a changed key must still exist and differ
        // only in its grants, all of them now for the main window.
        for (const auto& g : shipped_debug.allowed.at(k)) EXPECT_EQ(g.windows, kMain) << k;
    }
    // The 16 fs keys are those counted in the test above: open, ten reading operations and five
    // with one grant each. Two process keys and four updater keys make 22.
    EXPECT_EQ(changed.size(), 16u + 2u + 4u);  // every fs, process and updater key
    EXPECT_FALSE(doc.allowed.contains("plugin:log|log"));
    ASSERT_TRUE(shipped.allowed.contains("plugin:log|log"));
    EXPECT_EQ(shipped.allowed.at("plugin:log|log").front().windows, kBoth);
    // Since the documented keys are all still there, this leaves room for exactly one new key,
    // plugin:log|log.
    EXPECT_EQ(shipped_debug.allowed.size(), doc.allowed.size() + 1);
    for (const char* op : {"check", "download", "install", "download_and_install"})
        EXPECT_EQ(shipped.allowed.at(std::string("plugin:updater|") + op).size(), 1u);

    ASSERT_EQ(shipped.command_scopes.size(), 2u);
    // Id 2 is the scope that write operations name, one more than the documented table has.
    const auto& write_scope = shipped.command_scopes.at(2);
    // With nothing allowed here, the scope can only take away. What may be written comes from the
    // global fs scope, as the write below recordings in the path test shows.
    EXPECT_TRUE(write_scope.allow.empty());
    std::vector<std::string> denied;
    for (const auto& v : write_scope.deny) denied.push_back(v["path"]);
    // The trailing stars also cover files named after a store, such as settings_store.json.tmp and
    // history.db-wal; the last entry matches one exact name.
    EXPECT_EQ(denied, (std::vector<std::string>{"$APPDATA/settings_store.json*", "$APPDATA/history.db*",
                                                "$APPDATA/eier.json"}));
    for (const char* op : {"write", "write_file", "open"}) {
        bool names_scope = false;
        // It is enough that one grant of the operation names the scope, as open may have several.
        // A grant without a scope id compares unequal to 2 and is passed over.
        for (const auto& g : shipped.allowed.at(std::string("plugin:fs|") + op)) names_scope |= g.scope_id == 2u;
        EXPECT_TRUE(names_scope) << op;
    }
    // The stores are out of every fs operation's reach, reading included.
    auto fs_scope = doc.global_scopes.at("fs");
    // The expected scope is built from the documented one with the write denials put in. Equality
    // then proves two things at once: the allowed paths are unchanged, and the global denials are
    // the same list, in the same order, as those for writing.
    fs_scope.deny = write_scope.deny;
    EXPECT_EQ(shipped.global_scopes.at("fs"), fs_scope);
    EXPECT_EQ(shipped.global_scopes.size(), doc.global_scopes.size());
}

// Ties the table compiled into the program to the declaration in the source tree, so editing
// capabilities.json without the embedded copy following fails here.
TEST(GrantTable, EmbeddedTableIsTheShippedOne) {
    auto embedded = context::embedded_grant_table();
    ASSERT_TRUE(embedded) << embedded.error();
#ifdef NDEBUG
    // The embedded table depends on the build type, so the declaration must be resolved with the
    // same flag; otherwise the devtools key alone would make the two differ.
    const bool debug_build = false;
#else
    const bool debug_build = true;
#endif
    EXPECT_EQ(*embedded, resolve_file(fs::path(VOKRA_SOURCE_DIR) / "src/context/capabilities.json", debug_build));
    auto ms = context::embedded_manifests();
    ASSERT_TRUE(ms);
    EXPECT_EQ(ms->size(), 22u);
}

// Checks how many grants cover a call, not just whether it passes. In the documented table
// plugin:updater|check has one grant for both windows and one for the main window, so the overlay
// gets 1 and main gets 2.
TEST(GrantTable, AdmissionByKeyWindowAndOrigin) {
    const perm::Authority documented_auth(documented());
    auto shipped = context::embedded_grant_table();
    ASSERT_TRUE(shipped);
    const perm::Authority auth(*shipped);
    // The default origin counts as local. The remote one is tried on a key that main does hold in
    // the documented table, so the refusal can only come from the origin.
    const perm::CallOrigin local{}, remote{false, ""};
    struct Case {
        const perm::Authority* a;
        const char* key;
        const char* window;
        const perm::CallOrigin* origin;
        int grants;  // 0: refused
    } cases[] = {
        {&documented_auth, "plugin:window|start_dragging", "main", &local, 1},
        {&documented_auth, "plugin:window|start_dragging", "recording_overlay", &local, 0},
        {&documented_auth, "plugin:updater|check", "recording_overlay", &local, 1},
        {&documented_auth, "plugin:updater|check", "main", &local, 2},
        {&documented_auth, "plugin:store|set", "main", &local, 0},
        {&documented_auth, "plugin:global-shortcut|register", "main", &local, 0},
        {&documented_auth, "plugin:autostart|enable", "recording_overlay", &local, 0},
        {&documented_auth, "plugin:fs|remove", "main", &local, 0},
        {&documented_auth, "plugin:fs|mkdir", "main", &local, 0},
        {&documented_auth, "plugin:fs|read_text_file", "main", &remote, 0},
        {&documented_auth, "plugin:window|title", "settings", &local, 0},
        {&auth, "plugin:fs|read_text_file", "recording_overlay", &local, 0},
        {&auth, "plugin:process|exit", "recording_overlay", &local, 0},
        {&auth, "plugin:updater|check", "recording_overlay", &local, 0},
        {&auth, "plugin:fs|read_text_file", "main", &local, 2},
        {&auth, "plugin:dialog|message", "recording_overlay", &local, 1},
    };
    for (const auto& c : cases) {
        auto r = c.a->admit(c.key, c.window, "", *c.origin);
        // A refused call has no list and counts as 0, the value the table uses for refusals.
        EXPECT_EQ(r ? static_cast<int>(r->size()) : 0, c.grants) << c.key << " from " << c.window;
    }
    EXPECT_EQ(perm::not_allowed_text("plugin:window|start_dragging"),
              "Command plugin:window|start_dragging not allowed by ACL");
}

TEST(GrantTable, GlobMatching) {
    struct Case {
        const char* pattern;
        const char* text;
        bool path;
        bool want;
    } cases[] = {
        {"/d/recordings/**", "/d/recordings/a.wav", true, true},
        {"/d/recordings/**", "/d/recordings/sub/b.wav", true, true},
        {"/d/recordings/**", "/d/recordings/.hidden.wav", true, true},
        {"/d/recordings/**", "/d/other.wav", true, false},
        {"/d/**/*", "/d", true, false},
        {"/d/**/*", "/d/x/.y", true, true},
        {"/d/settings_store.json*", "/d/settings_store.json.tmp", true, true},
        {"/d/*.json", "/d/sub/x.json", true, false},
        {"/d/file?.txt", "/d/file1.txt", true, true},
        {"/d/[ab].txt", "/d/c.txt", true, false},
        {"https://*", "https://example.com/a/b", false, true},
        {"https://*", "ftp://example.com/", false, false},
        {"main", "main", false, true},
        {"main", "mainx", false, false},
        {"recording_*", "recording_overlay", false, true},
    };
    for (const auto& c : cases) EXPECT_EQ(perm::glob_match(c.pattern, c.text, c.path), c.want) << c.pattern << " ~ " << c.text;
    // Validity is a separate question from matching. An unclosed bracket and an empty pattern are
    // refused; the last test meets the bracket case as a window label.
    EXPECT_FALSE(perm::valid_pattern("[ab"));
    EXPECT_FALSE(perm::valid_pattern(""));
}

// Scoped paths are canonicalised before matching: symlinks resolved (a new
// file by its folder), and NUL, ".." and relative paths refused.
TEST(GrantTable, ScopeChecksWorkOnCanonicalPaths) {
    test::TempDir tmp;
    // data plays $APPDATA and res plays $RESOURCE, while home lies outside both and holds what
    // must stay out of reach.
    const fs::path app = tmp.path() / "data", res = tmp.path() / "res", home = tmp.path() / "home";
    // recordings/sub has to exist, since a file not yet written is resolved by its folder. The
    // folder named missing is left out on purpose for the refused case.
    fs::create_directories(app / "recordings" / "sub");
    fs::create_directories(res / "resources");
    fs::create_directories(home);
    std::ofstream(home / "secret.txt") << "x";
    std::ofstream(app / "notes.txt") << "x";
    std::ofstream(app / "settings_store.json") << "{}";
    // Two links whose own names look harmless: the first leads out of data, the second to a denied
    // store inside it. Both would pass if the name were matched before the link was resolved.
    fs::create_symlink(home / "secret.txt", app / "link.txt");
    fs::create_symlink(app / "settings_store.json", app / "innocent.json");
    const perm::ScopeRoots roots{app, res};
    auto shipped = context::embedded_grant_table();
    ASSERT_TRUE(shipped);
    const perm::Authority auth(*shipped);
    // The scope follows from the grants that admit returned, so it can differ by operation. Only
    // the write grants name the command scope, but the stores are denied for reading too, through
    // the global fs scope.
    const auto read_scope = auth.scope_for("fs", *auth.admit("plugin:fs|read_text_file", "main", "", {}));
    const auto write_scope = auth.scope_for("fs", *auth.admit("plugin:fs|write_file", "main", "", {}));

    struct Case {
        // A std::string and not a C string, so that the row with an embedded NUL keeps the bytes
        // after it.
        std::string path;
        const perm::ScopeSet* scope;
        bool want;  // canonicalised and in scope
    } cases[] = {
        {(app / "notes.txt").string(), &read_scope, true},
        {(app / "recordings/sub/new.wav").string(), &write_scope, true},
        {(app / "settings_store.json").string(), &read_scope, false},
        {(app / "history.db").string(), &read_scope, false},
        {(app / "eier.json").string(), &read_scope, false},
        {(app / "innocent.json").string(), &read_scope, false},
        {(app / "settings_store.json").string(), &write_scope, false},
        {(app / "settings_store.json.tmp").string(), &write_scope, false},
        {(app / "innocent.json").string(), &write_scope, false},  // a link to the store
        {(app / "history.db-wal").string(), &write_scope, false},
        {(app / "eier.json").string(), &write_scope, false},
        {(app / "link.txt").string(), &read_scope, false},  // leads out of the folder
        {(home / "secret.txt").string(), &read_scope, false},
        {(app / "recordings/../../home/secret.txt").string(), &read_scope, false},
        {"data/notes.txt", &read_scope, false},
        {(app / "missing/new.txt").string(), &write_scope, false},  // no such folder
        {(res / "resources/x.txt").string(), &read_scope, true},
        {std::string((app / "notes.txt").string()) + std::string(1, '\0') + "x", &read_scope, false},
    };
    for (const auto& c : cases) {
        auto canon = perm::canonical_scoped_path(c.path);
        // A path that cannot be canonicalised counts as out of scope, and the short circuit keeps
        // the failed result from being dereferenced.
        const bool got = canon && perm::path_in_scope(*c.scope, *canon, roots);
        EXPECT_EQ(got, c.want) << c.path;
    }

    // Without a command scope of its own, open_url is held to the four global patterns: mailto,
    // tel, http and https. The ftp and file addresses match none of them.
    const auto url_scope = auth.scope_for("opener", *auth.admit("plugin:opener|open_url", "main", "", {}));
    EXPECT_TRUE(perm::url_in_scope(url_scope, "https://vokra.no/hjelp"));
    EXPECT_TRUE(perm::url_in_scope(url_scope, "mailto:hjelp@vokra.no"));
    EXPECT_FALSE(perm::url_in_scope(url_scope, "ftp://vokra.no/"));
    EXPECT_FALSE(perm::url_in_scope(url_scope, "file:///etc/passwd"));
    const auto path_scope = auth.scope_for("opener", *auth.admit("plugin:opener|open_path", "main", "", {}));
    std::ofstream(res / "resources/THIRD-PARTY-NOTICES.txt") << "notices";
    EXPECT_TRUE(perm::path_in_scope(path_scope, *perm::canonical_scoped_path((res / "resources/THIRD-PARTY-NOTICES.txt").string()), roots));
    // This file is readable through fs in the table above, yet refused here: a path allowed to one
    // service is not thereby allowed to another.
    EXPECT_FALSE(perm::path_in_scope(path_scope, *perm::canonical_scoped_path((app / "notes.txt").string()), roots));
}

TEST(GrantTable, ResolutionRefusesUnknownReferencesAndBadLabels) {
    auto ms = manifests();
    // Builds the smallest capability that can go wrong, one label and one permission reference,
    // and resolves it against the real manifests.
    auto with = [&](std::string ref, std::string label) {
        perm::Capability c{"x", {label}, {}, {}, {{ref, {}, {}}}};
        return perm::resolve({c}, ms);
    };
    EXPECT_EQ(with("fs:allow-everything", "main").error(), "unknown permission `fs:allow-everything`");
    EXPECT_EQ(with("nothing:default", "main").error(), "unknown service `nothing`");
    // The reference is a valid one here, so that the label is the only thing left to refuse; the
    // two lines above do the reverse with a good label.
    EXPECT_EQ(with("fs:read-all", "[main").error(), "invalid window label pattern `[main`");
}

}  // namespace
