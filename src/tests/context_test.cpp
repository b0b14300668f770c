// The application context: configuration, embedded pages, package
// information, icon, and the check that the updater configuration is ours.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "context/context.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/stored_asset.h"
#include "sorvi/net/policy.h"
#include "sorvi/oppdatering/config.h"
#include "version.h"
#include "web/assets.h"

namespace {

namespace shell = platform::shell;

// Builds the quoted form a content security policy uses for a hash. A digest of 32 bytes encodes
// to 44 base64 characters, and EVP_EncodeBlock adds a terminating NUL, so 45 of the 64 buffer
// bytes are written. With the 8 characters of 'sha256- in front and the closing quote the result
// is 8 + 44 + 1 = 53 characters, the length checked below for the provider's own sources.
std::string sha256_source(const std::string& data) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
    unsigned char b[64];
    int n = EVP_EncodeBlock(b, d, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b), static_cast<size_t>(n)) + "'";
}

TEST(EmbeddedPages, MainPageIsServedUnderItsKeysOnly) {
    shell::TableAssetProvider assets(web::embedded_assets());
    auto page = assets.get_asset("/index.html");
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->starts_with("<!doctype html>"));
    EXPECT_NE(page->find("<html lang=\"nb\">"), std::string::npos);
    EXPECT_NE(page->find("<nav class=\"m-nav\" id=\"nav\"><h1>Vokra</h1></nav>"), std::string::npos);
    EXPECT_EQ(page->find("<script>"), std::string::npos);  // nothing inline
    EXPECT_EQ(page->find("style="), std::string::npos);
    // Lookup is by exact key: a missing leading slash, another case or a trailing slash all miss.
    // Turning such paths into a page is left to resolve_page, tested next.
    for (const char* miss : {"index.html", "/Index.html", "/index.html/", "/"}) EXPECT_FALSE(assets.get_asset(miss)) << miss;

    // Every script has exactly one source, the hash of what get_asset yields;
    // the sources are the same for every page.
    size_t scripts = 0;
    std::vector<std::string> want;
    for (const auto& [path, stored] : assets.list_assets()) {
        auto bytes = assets.get_asset(path);
        ASSERT_TRUE(bytes) << path;
        // Hashes must be taken over the decoded bytes, since a browser checks the script it runs
        // and not the compressed form stored in the table.
        EXPECT_NE(stored, *bytes) << path;  // the listing holds the compressed streams
        if (std::string_view(path).ends_with(".js")) {
            ++scripts;
            want.push_back(sha256_source(*bytes));
        }
    }
    EXPECT_GE(scripts, 1u);
    std::vector<std::string> got;
    for (const auto& s : assets.hash_sources_for("/index.html")) {
        EXPECT_EQ(s.kind, shell::HashKind::script);
        EXPECT_EQ(s.text.size(), 53u);
        got.emplace_back(s.text);
    }
    // Sorting both sides makes the order of the table irrelevant while a missing, extra or
    // repeated source still fails the comparison.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // A page that does not exist still gets the full set of script sources, not an empty list.
    EXPECT_EQ(assets.hash_sources_for("/no/such/page.html").size(), scripts);
}

TEST(EmbeddedPages, PageServerFallsBackToTheMainPage) {
    shell::TableAssetProvider assets(web::embedded_assets());
    for (const char* p : {"/", "", "index.html", "/index.html"}) {
        auto r = shell::resolve_page(assets, p);
        ASSERT_TRUE(r) << p;
        EXPECT_EQ(r->key, "/index.html") << p;
    }
    // The capture starts after the four lookups above, so the exact list below holds messages from
    // the "/x" lookup alone.
    platform::testing::LogCapture logs;
    auto r = shell::resolve_page(assets, "/x");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->key, "/index.html");
    std::vector<std::string> lines;
    for (const auto& rec : logs.all())
        if (rec.level == platform::log::Level::debug) lines.push_back(rec.text);
    // Three misses in this order, then the fourth candidate, /index.html, is found and logs
    // nothing. The messages name the asset without its leading slash.
    EXPECT_EQ(lines, (std::vector<std::string>{"Asset `x` not found; fallback to x.html",
                                               "Asset `x` not found; fallback to x/index.html",
                                               "Asset `x` not found; fallback to index.html"}));
}

// A stream cut short, or one with bytes after its end, yields nothing, and
// the next lookup is unaffected.
TEST(EmbeddedPages, DamagedStreamYieldsNothing) {
    const std::string page = "<!doctype html><title>t</title>" + std::string(20000, 'x');
    const std::string good = platform::testing::stored_asset(page);
    const std::string cut = good.substr(0, good.size() - 1);
    const std::string longer = good + "!";
    // The intact stream sits between the two damaged ones, so its lookup runs straight after a
    // failed decode and would show any state left over from it.
    const shell::WebAssetEntry entries[] = {{"/a.html", cut}, {"/b.html", good}, {"/c.html", longer}};
    const shell::WebAssetTable table{entries, {}, {}};
    shell::TableAssetProvider assets(table);
    EXPECT_FALSE(assets.get_asset("/a.html"));
    EXPECT_EQ(assets.get_asset("/b.html"), page);
    EXPECT_FALSE(assets.get_asset("/c.html"));
    // Zero bytes are not a complete Brotli stream, as even empty content encodes to at least one
    // byte. The result is therefore nothing, not an empty page.
    EXPECT_FALSE(shell::brotli_decode("", 0));
}

TEST(AppConfig, PolicyScopeAndUpdaterSettings) {
    const auto c = context::build_app_config();
    ASSERT_TRUE(c.app.csp);
    EXPECT_EQ(c.app.csp->size(), 263u);
    EXPECT_FALSE(c.app.csp->ends_with(";"));
    // Seven separators and no trailing one mean eight directives. page_policy joins its addition
    // with "; ", so a trailing semicolon here would leave an empty directive in the middle.
    EXPECT_EQ(std::count(c.app.csp->begin(), c.app.csp->end(), ';'), 7);
    EXPECT_TRUE(c.app.windows.empty());
    EXPECT_EQ(c.app.asset_scope.allow, (std::vector<std::string>{"$APPDATA/recordings/**", "$APPDATA/moter/*/mikrofon.wav",
                                                                 "$APPDATA/moter/*/system.wav"}));
    const auto& up = c.service_settings.at("updater");
    EXPECT_EQ(up["endpoints"].size(), 1u);
    EXPECT_EQ(up["windows"]["installMode"], "passive");
    // 152 base64 characters are 38 groups of four, so the key text decodes to 112 to 114 bytes:
    // the whole minisign file with its comment line, not just the key line.
    EXPECT_EQ(up["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(nlohmann::json(up).dump().find("\"endpoints\""), 1u);  // sorted keys: endpoints first
    EXPECT_TRUE(sorvi::oppdatering::updater_config_is_own(&up));

    // Served pages: a script directive seeded from default-src carries the
    // hashes; style-src stays as written.
    const auto policy = context::page_policy(c, {"'sha256-A'", "'sha256-B'"}, {"'sha256-S'"});
    EXPECT_TRUE(policy.starts_with(*c.app.csp + "; "));
    EXPECT_TRUE(policy.ends_with("; script-src 'self' 'sha256-A' 'sha256-B'"));
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
    // Without hashes no script-src is appended, and scripts stay governed by default-src.
    EXPECT_EQ(context::page_policy(c, {}, {}), *c.app.csp);
}

TEST(AppContext, PackageIconAndAuthority) {
    auto ctx = context::generated_context(std::make_unique<shell::TableAssetProvider>(web::embedded_assets()));
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(ctx->package.name, "Vokra");
    EXPECT_EQ(ctx->package.description, "Vokra");
    EXPECT_EQ(ctx->package.package_name, "orvik");
    EXPECT_EQ(ctx->package.version, *context::parse_semver(vokra::build_version()));
    EXPECT_EQ((context::parse_semver("0.3.14").value()), (context::SemVer{0, 3, 14, "", ""}));
    // In turn: a missing third number, a leading zero, a part that is not a number, and empty
    // text.
    for (const char* bad : {"0.3", "01.2.3", "1.2.x", ""}) EXPECT_FALSE(context::parse_semver(bad)) << bad;

    const auto& icon = ctx->default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of four bytes each. This must stop the test on failure, because the checks
    // below index into the buffer, up to byte 1023 * 4 + 3 = 4095.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // The values are pixel indexes, row * 32 + column, and + 3 picks the alpha byte. The four
    // corners are fully transparent, while the pixel at row 16, column 3 is opaque.
    for (size_t corner : {0u, 31u, 31u * 32u, 32u * 32u - 1u}) EXPECT_EQ(icon.rgba[corner * 4 + 3], 0) << corner;
    EXPECT_EQ(icon.rgba[(16 * 32 + 3) * 4 + 3], 255);
    EXPECT_FALSE(ctx->app_icon);
    EXPECT_FALSE(ctx->tray_icon);
    EXPECT_EQ(ctx->manifests.size(), 22u);
    EXPECT_EQ(ctx->command_scope_stores.size(), ctx->authority->table().command_scopes.size());
    EXPECT_TRUE(ctx->global_scope_store);
    EXPECT_FALSE(ctx->authority->table().app_commands_checked);
}

// The extra byte is room for the NUL that EVP_EncodeBlock writes but does not count in its return
// value. Four input bytes give 4 * 2 + 1 = 9 bytes of space, cut back to 8 by the resize; empty
// input gives an empty string.
std::string base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Returns the whole file, comment line and line breaks included. A file that cannot be opened
// gives an empty string and no error here.
std::string fixture_key(const char* name) {
    std::ifstream in(std::filesystem::path(VOKRA_SOURCE_DIR) / "src/tests/fixtures/minisign" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UpdaterConfig, OnlyTheProductsOwnEndpointsAndKey) {
    const std::string own_key = base64(fixture_key("vokra-update.pub"));
    const std::string other_key = base64(fixture_key("other.pub"));
    const std::string good = "https://backend.vokra.no/storage/v1/object/public/vokra-oppdatering/stabil/latest.json";
    // Both parameters are JSON values so that cases can pass wrong types. Braces matter at the
    // call: {good} becomes a list with one string, while plain good stays a string and is the "not
    // a list" case.
    auto cfg = [&](nlohmann::json endpoints, nlohmann::json pubkey) {
        nlohmann::json j = {{"endpoints", endpoints}, {"pubkey", pubkey}};
        return j;
    };
    // Each rejected case departs from an accepted form in one respect. An empty endpoint list
    // counts as not own, and 443 is accepted because it is the https default port. With dot
    // segments the text still begins with the update folder, but the URL resolves to
    // public/x.json, so comparing the raw prefix is not enough.
    struct Case {
        const char* what;
        nlohmann::json updater;
        bool own;
    } cases[] = {
        {"the shipped form", cfg({good}, own_key), true},
        {"the update host, any path", cfg({"https://oppdatering.vokra.no/x/y.json"}, own_key), true},
        {"a written-out 443", cfg({"https://oppdatering.vokra.no:443/m.json"}, own_key), true},
        {"no endpoints", cfg(nlohmann::json::array(), own_key), false},
        {"padded key text", cfg({good}, "  " + own_key + "\n"), true},
        {"back end without the update folder", cfg({"https://backend.vokra.no/storage/v1/object/public/x.json"}, own_key), false},
        {"a folder outside by dot segments",
         cfg({"https://backend.vokra.no/storage/v1/object/public/vokra-oppdatering/../x.json"}, own_key), false},
        {"http", cfg({"http://oppdatering.vokra.no/m.json"}, own_key), false},
        {"port 8443", cfg({"https://oppdatering.vokra.no:8443/m.json"}, own_key), false},
        {"a user name", cfg({"https://u@oppdatering.vokra.no/m.json"}, own_key), false},
        {"another host", cfg({"https://vokra.example/m.json"}, own_key), false},
        {"a number as endpoint", cfg({1}, own_key), false},
        {"endpoints not a list", cfg(good, own_key), false},
        {"another key", cfg({good}, other_key), false},
        {"not base64", cfg({good}, "%%%%"), false},
        {"key not text", cfg({good}, 5), false},
        {"no pubkey", nlohmann::json{{"endpoints", {good}}}, false},
        {"not an object", nlohmann::json::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(sorvi::oppdatering::updater_config_is_own(&c.updater), c.own) << c.what;
    EXPECT_FALSE(sorvi::oppdatering::updater_config_is_own(nullptr));
}

// minisign writes the id without leading zeros; the comment is 39 bytes.
TEST(UpdaterConfig, KeyIdsAsMinisignWritesThem) {
    const std::string short_text = fixture_key("short-id.pub");
    const auto short_id = sorvi::oppdatering::minisign_key_id(base64(short_text));
    ASSERT_TRUE(short_id);
    // The file's comment shows 15 digits, 510638D6C2A3E4D. Read as a number, it equals the
    // 16-digit constant with its leading zero.
    EXPECT_EQ(*short_id, 0x0510638D6C2A3E4Dull);
    nlohmann::json j = {{"endpoints", {"https://oppdatering.vokra.no/latest.json"}}, {"pubkey", base64(short_text)}};
    EXPECT_TRUE(sorvi::oppdatering::updater_config_is_own(&j, 0x0510638D6C2A3E4Dull));
    // The expected id can be passed as the second argument. This one differs from the real id only
    // in its last digit, F instead of D.
    EXPECT_FALSE(sorvi::oppdatering::updater_config_is_own(&j, 0x510638D6C2A3E4Full));

    struct Case {
        std::string first_line;
        bool ok;
    } cases[] = {
        {"untrusted comment: minisign public key 683287F541F82153", true},
        {"untrusted comment: minisign public key 683287f541f82153", true},
        {"untrusted comment: minisign public key  683287F541F82153 ", true},
        {"untrusted comment: minisign public key 683287F541F821530", false},  // 17 digits
        {"untrusted comment: minisign public key ", false},
        {"untrusted comment: minisign public key 68328xF541F82153", false},
        {"untrusted comment: signify public key 683287F541F82153", false},
    };
    for (const auto& c : cases) {
        // The second line is the same short text in every case, so the outcome depends on the
        // first line alone. Hex digits of either case and surrounding spaces are accepted; 17
        // digits would not fit in 64 bits and are refused, not truncated.
        auto id = sorvi::oppdatering::minisign_key_id(base64(c.first_line + "\nRWRTIf\n"));
        EXPECT_EQ(id.has_value(), c.ok) << c.first_line;
    }
    // The byte 0xFF never occurs in valid UTF-8. The digit before it must not be taken as an id of
    // 1.
    EXPECT_FALSE(sorvi::oppdatering::minisign_key_id(base64("untrusted comment: minisign public key 1\xff\n")));
}

}  // namespace
