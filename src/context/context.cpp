/*
 * Assembles the application context from built-in data: the configuration, the parsed version, the
 * drawn icon and two embedded JSON texts holding the grant table and the manifests.
 * generated_context runs the steps in order and returns the first error as a string, so a caller
 * gets either a complete context or none. The JSON readers turn exceptions into that same kind of
 * error. Both icon functions share one drawing routine and differ in size and in who owns the
 * pixels.
 */
#include "context/context.h"

#include <charconv>
#include <cmath>

#include "app_identity.h"

namespace context::generated {
extern const std::string_view kGrantTable;
extern const std::string_view kManifests;
}  // namespace context::generated

namespace context {

namespace perm = platform::shell::permissions;

// Splits from the right-hand parts inwards: "1.2.3-rc.1+5" gives build "5", then pre-release
// "rc.1", then the three numbers. The '+' must be cut first because build text may itself contain
// '-', as in "1.0.0+a-b".
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    auto plus = rest.find('+');
    if (plus != std::string_view::npos) {
        v.build = std::string(rest.substr(plus + 1));
        rest = rest.substr(0, plus);
    }
    auto dash = rest.find('-');
    if (dash != std::string_view::npos) {
        v.pre_release = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto dot = rest.find('.');
        std::string_view num = i < 2 ? rest.substr(0, dot) : rest;
        // Rejects an empty number, a leading zero such as "1.02.3", and too few parts: "1.2" fails
        // at the second number because no dot follows it.
        if (num.empty() || (num.size() > 1 && num[0] == '0') || (i < 2 && dot == std::string_view::npos))
            return std::unexpected("invalid version `" + std::string(text) + "`");
        auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
        if (ec != std::errc() || p != num.data() + num.size())
            return std::unexpected("invalid version `" + std::string(text) + "`");
        if (i < 2) rest = rest.substr(dot + 1);
    }
    return v;
}

namespace {

// The icon's design at `side` pixels: a dark green rounded square, its
// corners fully transparent, crossed by a light green loop.
void draw_icon(int side, std::uint8_t* px) {
    // The shape is designed on a 32-pixel grid; k scales its measures to the requested side.
    const double k = side / 32.0;
    const double r = 7.0 * k, c = side / 2.0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // Distance past the inner square whose corners are the centres of the rounding arcs,
            // zero inside it. At side 32, pixel (0,0) gives 6.5 on both axes, so outside is about
            // 2.2 and the pixel is transparent.
            const double qx = std::max({r - cx, cx - (side - r), 0.0});
            const double qy = std::max({r - cy, cy - (side - r), 0.0});
            const double outside = std::hypot(qx, qy) - r;  // > 0 beyond the rounded edge
            // Alpha falls from 255 to 0 across one pixel around the edge, which smooths the
            // corners.
            std::uint8_t a = outside >= 0.5 ? 0 : outside <= -0.5 ? 255 : static_cast<std::uint8_t>((0.5 - outside) * 255);
            // The loop: a lemniscate-like figure eight around the centre.
            const double u = (cx - c) / (10.0 * k), v = (cy - c) / (7.0 * k);
            // Zero exactly on the curve (u² + v²)² = u² - v², which crosses itself at the centre
            // and has its tips at u = ±1, ten design pixels either side. The threshold below gives
            // the line its thickness.
            const double loop = std::abs((u * u + v * v) * (u * u + v * v) - 2 * (u * u - v * v) * 0.5);
            const bool line = loop < 0.12 && std::abs(u) < 1.2;
            std::uint8_t* p = &px[(y * side + x) * 4];
            if (line) {
                p[0] = 0xb8, p[1] = 0xe0, p[2] = 0x8c;
            } else {
                p[0] = 0x1f, p[1] = 0x4d, p[2] = 0x3a;
            }
            p[3] = a;
            if (a == 0) p[0] = p[1] = p[2] = 0;
        }
    }
}

}  // namespace

Image window_icon() {
    // Image holds only a span, so the pixels need static storage to outlive the call. They are
    // drawn once, on first use.
    static const std::array<std::uint8_t, 32 * 32 * 4> pixels = [] {
        std::array<std::uint8_t, 32 * 32 * 4> px{};
        draw_icon(32, px.data());
        return px;
    }();
    return {32, 32, pixels};
}

platform::shell::Image app_icon(int side) {
    platform::shell::Image img;
    img.width = img.height = side;
    // Widening side before multiplying keeps the size calculation out of int range limits.
    img.rgba.assign(static_cast<std::size_t>(side) * side * 4, 0);
    draw_icon(side, img.rgba.data());
    return img;
}

std::expected<perm::GrantTable, std::string> embedded_grant_table() {
    try {
        return perm::table_from_json(nlohmann::json::parse(generated::kGrantTable));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("grant table: ") + e.what());
    }
}

std::expected<std::map<std::string, perm::Manifest>, std::string> embedded_manifests() {
    try {
        std::map<std::string, perm::Manifest> out;
        for (const auto& j : nlohmann::json::parse(generated::kManifests)) {
            auto m = perm::parse_manifest(j);
            if (!m) return std::unexpected(m.error());
            // If two manifests name the same service, the later one replaces the earlier.
            out[m->service] = std::move(*m);
        }
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string("manifests: ") + e.what());
    }
}

// Takes ownership of the provider at once, so it is destroyed with the partial context if a later
// step fails.
std::expected<ApplicationContext, std::string> generated_context(std::unique_ptr<platform::shell::AssetProvider> assets) {
    ApplicationContext ctx;
    ctx.config = build_app_config();
    ctx.assets = std::move(assets);
    // A missing version becomes empty text, which the parser rejects.
    auto version = parse_semver(ctx.config.version.value_or(""));
    if (!version) return std::unexpected(version.error());
    if (ctx.config.build.dev_url.rfind("http://", 0) != 0) return std::unexpected(std::string("invalid development URL"));
    auto manifests = embedded_manifests();
    if (!manifests) return std::unexpected(manifests.error());
    auto table = embedded_grant_table();
    if (!table) return std::unexpected(table.error());
    ctx.manifests = std::move(*manifests);
    // Must run before the table is moved into the authority below, since the scope ids are read
    // from it here.
    for (const auto& [id, _] : table->command_scopes)
        ctx.command_scope_stores[id] = std::make_shared<platform::shell::ManagedState>();
    ctx.global_scope_store = std::make_shared<platform::shell::ManagedState>();
    ctx.authority = std::make_shared<const perm::Authority>(std::move(*table));
    ctx.package = {std::string(vokra::kProductName), *version, "Vokra AS", std::string(vokra::kProductName), "orvik"};
    ctx.default_window_icon = window_icon();
    return ctx;
}

}  // namespace context
