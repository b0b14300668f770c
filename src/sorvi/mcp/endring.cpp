/*
 * Applies a partial change to a stored meeting: it validates the target folder, writes the notes,
 * updates the metadata in memory and on disk, and then tells the page and the tray. Fields absent
 * from the change are left as they are. Folder checks come before the first write, so a refused
 * folder leaves the meeting untouched. The recording lock and the file lock are taken one after
 * the other, never nested.
 */
#include "sorvi/mcp/endring.h"

#include "platform/base/log.h"
#include "platform/shell/events.h"
#include "sorvi/mcp/kilde.h"
#include "sorvi/mcp/mcp.h"
#include "sorvi/mcp/team.h"
#include "sorvi/mcp/tekst.h"
#include "sorvi/mcp/tilgang.h"
#include "sorvi/mote/mote.h"
#include "sorvi/mote/privat.h"
#include "user_errors/user_errors.h"

namespace sorvi::mcp {

namespace fs = std::filesystem;

namespace {
// `substr` counts bytes, so the character limit is first turned into a byte offset.
std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, tekst::byte_offset(s, n))); }

// A meeting's file that could not be written: why, as the code the page
// words; the path and the system's text are for the log.
std::unexpected<std::string> not_saved(const platform::FileError& e) {
    platform::log::warn(kLogTarget, "Meeting: the change was not saved ({})", e.message);
    return std::unexpected(std::string(user_errors::save_failure_code(e.code)));
}
}  // namespace

// Swallows every exception because the change is already on disk when update_meeting gets here; a
// failed event must not turn a saved change into an error.
void emit_meeting(const std::shared_ptr<platform::shell::EventEmitter>& emitter, const mote::MoteMeta& meta) {
    if (!emitter) return;
    try {
        emitter->emit(mote::kEventChanged, strict_json::to_value(meta));
    } catch (...) {
    }
}

// A title that is blank after trimming is ignored, so the old one stays, while participants may be
// set to an empty text. update_meeting can run this twice, on the live copy and on the stored one,
// so it must depend on nothing but the change and `meta`.
void MoteEndring::apply(mote::MoteMeta& meta) const {
    if (tittel)
        if (auto t = tekst::trim(*tittel); !t.empty()) meta.tittel = first_chars(t, 120);
    if (deltakere) meta.deltakere = first_chars(*deltakere, 4000);
    if (mappe) {
        if (mappe->empty()) meta.mappe.reset();
        else meta.mappe = *mappe;
    }
}

// Compares the whole id, "team:" prefix included, with the cached folders of this owner. The role
// is tested first, so a user without write access gets "ingen_tilgang" even when the sync is off
// too.
std::optional<std::string> check_team_filing(const fs::path& data, const std::optional<std::string>& owner,
                                             std::string_view folder_id) {
    const auto cache = team::TeamCache::load(data, owner);
    const bool may_write = std::any_of(cache.mapper.begin(), cache.mapper.end(), [&](const team::TeamMappe& m) {
        return m.id == folder_id && m.rolle == "skriv";
    });
    if (!may_write) return "ingen_tilgang";
    if (!McpTilstand::load(data).synk) return "krever_synk";
    return std::nullopt;
}

std::expected<mote::MoteMeta, std::string> update_meeting(const EndringApp& app, std::string_view id,
                                                          const MoteEndring& change) {
    auto data = app.data_dir ? app.data_dir() : std::unexpected(std::string("ingen_mappe"));
    if (!data) return std::unexpected(std::string("ingen_mappe"));
    auto dir = mote::meeting_dir(*data, id);
    std::error_code ec;
    if (!dir || !fs::exists(*dir, ec) || ec) return std::unexpected(std::string("ugyldig"));
    // An empty id means taking the meeting out of its folder, which needs no lookup.
    if (change.mappe && !change.mappe->empty()) {
        if (change.mappe->rfind("team:", 0) == 0) {
            if (auto refused = check_team_filing(*data, app.owner ? app.owner() : std::nullopt, *change.mappe))
                return std::unexpected(*refused);
        } else {
            const auto folders = kilde::load_folders(*data);
            if (std::none_of(folders.begin(), folders.end(), [&](const kilde::Folder& f) { return f.id == *change.mappe; }))
                return std::unexpected(std::string("ugyldig"));
        }
    }
    // The notes live in a file of their own. If writing them fails, the function returns before
    // the metadata is touched.
    if (change.notater)
        if (auto w = mote::privat::write_private(*dir / mote::lagring::kNotesFile, first_chars(*change.notater, 200'000)); !w)
            return not_saved(w.error());
    {
        // A meeting being recorded has its metadata in memory as well; without this step that copy
        // would keep the old values.
        std::lock_guard lk(mote::RECORDING_SLOT_LOCK);
        if (mote::RECORDING_SLOT && mote::RECORDING_SLOT->id == id) change.apply(mote::RECORDING_SLOT->meta);
    }
    mote::MoteMeta meta;
    {
        // Read, change and write happen under one lock, so another holder of it cannot slip a
        // write in between and have it overwritten.
        std::lock_guard lk(mote::lagring::MEETING_FILE_LOCK);
        auto read = mote::lagring::read_meta(*dir);
        if (!read) return std::unexpected(std::string("lagre_feil"));
        meta = std::move(*read);
        change.apply(meta);
        if (auto w = mote::lagring::write_meta(*dir, meta); !w) return not_saved(w.error());
    }
    emit_meeting(app.emitter, meta);
    // Tests for the field and not for its content: leaving a folder ("") must reach the tray and
    // the nudge just as filing does.
    if (change.mappe) {
        if (app.sync_tray) app.sync_tray();
        if (app.nudge) app.nudge();
    }
    return meta;
}

}  // namespace sorvi::mcp
