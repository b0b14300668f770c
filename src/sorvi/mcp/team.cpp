/*
 * Keeps one account's team cache as JSON in the mcp folder. Loading parses the text strictly and
 * hands the cache out only to the owner it names; saving writes it back as text. One mutex is held
 * through each load, save and removal, so threads of this process do not mix them. Lookups and
 * lists work on a cache already loaded and take no lock.
 */
#include "sorvi/mcp/team.h"

#include <mutex>
#include <system_error>

#include "platform/base/own_file.h"
#include "platform/base/private_file.h"
#include "sorvi/mcp/mappe.h"
#include "sorvi/mote/privat.h"

namespace sorvi::mcp::team {

namespace {
// Every load, save and removal of "team.json".
std::mutex g_team_file;
}  // namespace

std::filesystem::path cache_path(const std::filesystem::path& data) { return mcp_dir(data) / "team.json"; }

std::string cache_text(const TeamCache& cache) { return strict_json::to_text(cache); }

std::optional<TeamCache> parse_cache(std::string_view text) {
    auto r = strict_json::read_text<TeamCache>(text, {.refuse_duplicates = true});
    if (!r) return std::nullopt;
    return std::move(*r);
}

TeamCache TeamCache::load(const std::filesystem::path& data, const std::optional<std::string>& owner) {
    std::lock_guard lk(g_team_file);
    auto text = platform::read_own_file(cache_path(data));
    if (!text) return {};
    auto cache = parse_cache(*text);
    // Another account's cache, or a call without an owner, gives an empty cache, and the file
    // stays as it is.
    if (!cache || !owner || owner->empty() || cache->user_id != *owner) return {};
    return std::move(*cache);
}

void TeamCache::save(const std::filesystem::path& data, const TeamCache& cache) {
    std::lock_guard lk(g_team_file);
    ensure_mcp_dir(data);
    (void)mote::privat::write_private(cache_path(data), cache_text(cache));
}

void TeamCache::remove(const std::filesystem::path& data) {
    std::lock_guard lk(g_team_file);
    std::error_code ec;
    std::filesystem::remove(cache_path(data), ec);
}

// The pointer leads into this cache's own list and lasts only as long as that list is unchanged.
const TeamMappe* TeamCache::folder(std::string_view id) const {
    for (const auto& m : mapper)
        if (m.id == id) return &m;
    return nullptr;
}

TeamListe liste(const TeamCache& cache, bool synk) { return {cache.mapper, cache.referater, synk, cache.admin}; }

}  // namespace sorvi::mcp::team
