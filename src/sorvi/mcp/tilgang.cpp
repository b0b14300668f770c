#include "sorvi/mcp/tilgang.h"

#include "json/salvage.h"
#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/mappe.h"
#include "sorvi/mote/privat.h"

namespace sorvi::mcp {

std::mutex TILSTAND_LOCK;

std::filesystem::path tilgang_path(const std::filesystem::path& data) { return mcp_dir(data) / "tilgang.json"; }

namespace {

std::optional<McpTilstand> read_whole(std::string_view text) {
    auto v = strict_json::parse(text, {.refuse_duplicates = true});
    if (!v || !v->is_object()) return std::nullopt;
    auto r = strict_json::read<McpTilstand>(*v);
    return r ? std::optional<McpTilstand>(*r) : std::nullopt;
}

}  // namespace

McpTilstand McpTilstand::load(const std::filesystem::path& data) {
    auto text = platform::read_own_file(tilgang_path(data));
    if (!text) return {};
    if (auto whole = read_whole(*text)) return *whole;
    // The switches that still read keep their place (a deletion still
    // pending among them): the damaged file is kept aside, they are written
    // in its place and the window told.
    if (auto r = strict_json::repair_record<McpTilstand>(
            platform::own_place(tilgang_path(data)).path, *text, "assistenter",
            [](const McpTilstand& t) { return t.to_pretty_json(); }, false))
        return *r;
    // Written anew since it was read: what it holds now.
    text = platform::read_own_file(tilgang_path(data));
    if (!text) return {};
    return read_whole(*text).value_or(McpTilstand{});
}

std::string McpTilstand::to_pretty_json() const {
    return strict_json::write(*this).dump(2);
}

std::expected<void, std::string> McpTilstand::save(const std::filesystem::path& data) const {
    ensure_mcp_dir(data);
    auto w = mote::privat::write_private(tilgang_path(data), to_pretty_json());
    if (!w) return std::unexpected(w.error().message);
    return {};
}

}  // namespace sorvi::mcp
