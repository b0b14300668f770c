#pragma once
// The meeting page's changes to a meeting: title, participants, own notes
// and folder; filing in a team folder needs the role "skriv" and the sync.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "json/strict.h"
#include "sorvi/mote/lagring.h"

namespace platform::shell {
class EventEmitter;
}

namespace sorvi::mcp {

struct MoteEndring {
    std::optional<std::string> tittel{};
    std::optional<std::string> deltakere{};
    std::optional<std::string> notater{};
    std::optional<std::string> mappe{};  // "" takes the meeting out of its folder

    // The metadata part of the change (not the notes).
    void apply(mote::MoteMeta& meta) const;
};
STRICT_JSON_RECORD(MoteEndring, SJ_FIELD(tittel), SJ_FIELD(deltakere), SJ_FIELD(notater), SJ_FIELD(mappe))

struct EndringApp {
    std::function<std::expected<std::filesystem::path, std::string>()> data_dir;  // "ingen_mappe"
    std::function<std::optional<std::string>()> owner;                           // the signed-in owner
    std::shared_ptr<platform::shell::EventEmitter> emitter;
    std::function<void()> sync_tray;
    std::function<void()> nudge;
};

// None when filing in the team folder is allowed, else "ingen_tilgang" or "krever_synk".
std::optional<std::string> check_team_filing(const std::filesystem::path& data, const std::optional<std::string>& owner,
                                             std::string_view folder_id);

// "sorvi-mote" with the record; a failure to emit is ignored.
void emit_meeting(const std::shared_ptr<platform::shell::EventEmitter>& emitter, const mote::MoteMeta& meta);

// The command sorvi_mote_update: the new record, or "ingen_mappe",
// "ugyldig", "ingen_tilgang", "krever_synk", or why a file was not saved
// ("lagre_lenker", "disken_full", "lagre_nektet", "lagre_feil").
std::expected<mote::MoteMeta, std::string> update_meeting(const EndringApp& app, std::string_view id,
                                                          const MoteEndring& change);

}  // namespace sorvi::mcp
