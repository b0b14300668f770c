#include "sorvi/mcp/tilgang.h"

#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/mappe.h"
#include "sorvi/mote/privat.h"

namespace sorvi::mcp {

std::mutex TILSTAND_LOCK;

std::filesystem::path tilgang_path(const std::filesystem::path& data) { return mcp_dir(data) / "tilgang.json"; }

McpTilstand McpTilstand::load(const std::filesystem::path& data) {
    auto text = platform::read_own_file(tilgang_path(data));
    if (!text) return {};
    auto v = strict_json::parse(*text, {.refuse_duplicates = true});
    if (!v || !v->is_object()) return {};
    auto r = strict_json::read<McpTilstand>(*v);
    return r ? *r : McpTilstand{};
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
