// The retention sweep: old recordings and old dictation rows go, as the
// privacy settings «Behold tekst» and «Behold lydopptak» say.
#include <limits>
#include <vector>

#include "managers/history/database.h"
#include "managers/history/manager.h"
#include "platform/base/log.h"
#include "recordings/in_use.h"
#include "recordings/take_name.h"
#include "utils/text.h"

namespace managers::history {
namespace log = platform::log;
using sorvi::settings::AudioRetention;
using sorvi::settings::HistoryRetention;

namespace {

// As a cutoff this lets every earlier second through, since both sweeps take what lies strictly
// before the cutoff.
constexpr std::int64_t kEverything = std::numeric_limits<std::int64_t>::max();
constexpr std::string_view kPrivacyTarget = "orvik_app_lib::sorvi::privacy_settings";

// Gives the second before which a row is due. With now at 1,000,000 and Hours24 the cutoff is
// 913,600: a row at 913,599 is due, one at 913,600 stays.
std::int64_t row_cutoff(HistoryRetention r, std::int64_t now) {
    switch (r) {
        case HistoryRetention::Hours24: return now - 86'400;
        case HistoryRetention::Days7: return now - 604'800;
        case HistoryRetention::Days30: return now - 2'592'000;
        case HistoryRetention::DontKeep: return kEverything;
    }
    // Reached only by a value outside the listed cases, which is treated like seven days.
    return now - 604'800;
}

// Only Days3 sets an age, 259,200 seconds; every other setting puts all recordings past the
// cutoff, whatever their age.
std::int64_t recording_cutoff(AudioRetention r, std::int64_t now) {
    return r == AudioRetention::Days3 ? now - 259'200 : kEverything;
}

void sweep_recordings(Connection& c, const std::filesystem::path& dir, AudioRetention retention, std::int64_t now) {
    // Without a floor there is no telling which takes the sweep must leave alone, so nothing is
    // removed.
    auto floor = audio_sweep_floor(c);
    if (!floor) {
        log::warn(kLogTarget, "Audio clean-up skipped, no sweep floor: {}", floor.error().message);
        return;
    }
    const std::int64_t cutoff = recording_cutoff(retention, now);
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) return;
    std::size_t removed = 0;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!utils::is_valid_utf8(name)) continue;
        const auto second = recordings::parse_take_name(name);
        // The range is half open: a take exactly at the floor can go, one exactly at the cutoff
        // stays.
        if (!second || *second < *floor || *second >= cutoff) continue;
        // A removal that fails is logged and the sweep goes on; a take that was not removed for
        // another reason, such as being in use, is passed over without a word and not counted.
        auto r = recordings::remove_unless_in_use(dir, name);
        if (!r)
            log::warn(kPrivacyTarget, "Could not delete old dictation audio: {}: {}", (dir / name).string(),
                      r.error().message());
        else if (*r == recordings::Removal::removed)
            ++removed;
    }
    if (removed > 0) log::info(kLogTarget, "Deleted {} dictation recordings past «Behold lydopptak»", removed);
}

}  // namespace

Result<void> HistoryManager::cleanup_old_entries() const {
    settings::AppSettings s;
    if (app_.settings) {
        // Settings that cannot be read end the clean-up before anything is deleted, so the
        // defaults never stand in for a choice that failed to load. The defaults apply only when
        // there is no settings store at all.
        auto read = settings::try_get_settings(*app_.settings);
        if (!read) return std::unexpected(Error::text(read.error().message));
        s = std::move(*read);
    }
    const auto& privacy = s.sorvi.privacy;
    const std::int64_t t = now();

    auto c = connect();
    if (!c) return std::unexpected(c.error());
    sweep_recordings(*c, recordings_dir_, privacy.audio_retention, t);

    std::vector<RowFile> due;
    {
        // Four kinds of row outlive the cutoff: saved ones, those with a source_name, those with a
        // corrected_text, and empty ones whose file bears the placeholder name, which still wait
        // for a retry. GLOB is used with its case-sensitive match.
        auto st = c->prepare(
            "SELECT id, file_name FROM transcription_history WHERE saved = 0 AND source_name IS NULL AND "
            "corrected_text IS NULL AND timestamp < ?1 AND NOT (transcription_text = '' AND file_name GLOB "
            "'orvik-*-venter.wav')");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(row_cutoff(privacy.history_retention, t)); !b) return std::unexpected(b.error());
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            const Row row = st->row();
            auto id = row.int64("id");
            if (!id) return std::unexpected(id.error());
            auto name = row.text("file_name");
            if (!name) return std::unexpected(name.error());
            due.push_back({*id, std::move(*name)});
        }
    }
    // The rows were collected first and the block above has closed its statement, so no read is
    // still open on this connection when the deletion starts.
    const Removal removal = delete_entry(*c, recordings_dir_, due);
    // Removed ids are handled before the error is looked at, because a deletion that stopped
    // midway may report both. Cached audio is dropped for all of them before the first event goes
    // out, so a listener does not meet stale audio.
    if (!removal.removed_ids.empty()) {
        for (auto id : removal.removed_ids) forget_cached_audio(id);
        log::debug(kLogTarget, "Cleaned up {} history entries past retention", removal.removed_ids.size());
        for (auto id : removal.removed_ids) emit(HistoryUpdatePayload{HistoryUpdatePayload::Deleted{id}});
    }
    if (removal.error) return std::unexpected(*removal.error);
    return {};
}

}  // namespace managers::history
