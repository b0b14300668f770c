#pragma once
// The assistant access switches, "mcp/tilgang.json" of the data folder.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "json/strict.h"

namespace sorvi::mcp {

struct McpTilstand {
    bool lokal = false;  // the tool server answers only while this is on
    bool synk = false;   // minutes of the owner's meetings go to the back end
    bool synk_transkript = false;
    bool venter_sletting = false;  // a deletion of the synced rows is pending
    std::optional<std::string> venter_sletting_for{};
    bool operator==(const McpTilstand&) const = default;

    // Defaults for a missing or unreadable file. Of one that does not read
    // whole (a field given twice or text after the object included), each
    // switch that still reads, once the file is kept aside and told
    // (strict_json::repair_record); the others at their defaults.
    static McpTilstand load(const std::filesystem::path& data);
    // Two-space indented, one line per field, no final newline.
    std::string to_pretty_json() const;
    // Writes the file privately, "mcp" at 0700; the error text on failure.
    std::expected<void, std::string> save(const std::filesystem::path& data) const;
};
STRICT_JSON_RECORD(McpTilstand, SJ_FIELD(lokal), SJ_FIELD(synk), SJ_FIELD(synk_transkript), SJ_FIELD(venter_sletting),
                   SJ_FIELD(venter_sletting_for))

// Held around every read-change-write of "tilgang.json" in the application.
extern std::mutex TILSTAND_LOCK;

std::filesystem::path tilgang_path(const std::filesystem::path& data);

}  // namespace sorvi::mcp
