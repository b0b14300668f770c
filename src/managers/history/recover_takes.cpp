/*
 * Looks through the recordings folder for takes that no history row names and stores a row for
 * those that hold audio. It works in two passes: the first lists the folder and keeps the regular
 * files with a take's name, the second asks the database about each and then mends, renames and
 * stores it. A failed row lookup or a failed save ends the run with an error, while a failed
 * rename is logged and the next file is tried.
 */
#include "managers/history/recover_takes.h"

#include <system_error>

#include "platform/base/log.h"
#include "recordings/take_name.h"
#include "sorvi/mote/spor.h"
#include "sorvi/privacy_settings/keep_failed_audio.h"

namespace managers::history {
namespace log = platform::log;
namespace fs = std::filesystem;

namespace {

// The retention query in this folder spells the same ending in its GLOB pattern, so the two must
// change together.
constexpr std::string_view kPlaceholderEnd = "-venter.wav";

// The take's second for "orvik-<second>.wav" and its placeholder.
std::optional<std::int64_t> take_second(const std::string& name) {
    if (auto s = recordings::parse_take_name(name)) return s;
    if (!name.ends_with(kPlaceholderEnd)) return std::nullopt;
    // The ending is swapped for ".wav" so that one parser judges both forms: "orvik-7-venter.wav"
    // is parsed as "orvik-7.wav".
    return recordings::parse_take_name(name.substr(0, name.size() - kPlaceholderEnd.size()) + ".wav");
}

Result<bool> has_row(Connection& c, const std::string& file_name) {
    auto st = c.prepare("SELECT 1 FROM transcription_history WHERE file_name = ?1 LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(file_name); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row;
}

}  // namespace

Result<std::size_t> recover_unstored_takes(const HistoryManager& history) {
    const fs::path& dir = history.recordings_dir();
    auto c = history.connect();
    if (!c) return std::unexpected(c.error());
    // Names are gathered before anything is changed, because the second pass renames and removes
    // files and a directory iterator need not give a steady view of a folder that changes under
    // it.
    std::vector<std::pair<std::string, std::int64_t>> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto second = take_second(name);
        if (!second) continue;
        // A take is a regular file of its own; a link under a take's name
        // is never followed, renamed or made a row.
        std::error_code kind_ec;
        if (!fs::is_regular_file(it->symlink_status(kind_ec))) {
            log::warn(kLogTarget, "Left the take {} alone: it is not a regular file", name);
            continue;
        }
        found.emplace_back(name, *second);
    }
    // An error also ends the loop above, so a folder that was only partly listed gives an error
    // here and no rows.
    if (ec) return std::unexpected(Error::text("Could not list " + dir.string() + ": " + ec.message()));

    std::size_t made = 0;
    for (const auto& [name, second] : found) {
        auto stored = has_row(*c, name);
        if (!stored) return std::unexpected(stored.error());
        if (*stored) continue;
        const fs::path path = dir / name;
        (void)sorvi::mote::jobb::repair_header(path);
        const auto track = sorvi::mote::jobb::TrackReader::open(path);
        const std::uint64_t samples = track ? track->length() : 0;
        if (samples == 0) {
            log::info(kLogTarget, "Removed the take {}: it holds no audio and has no history row", name);
            fs::remove(path, ec);
            continue;
        }
        // A name that does not parse as a plain take is already the placeholder, as when an
        // earlier run moved the file but stored no row; then only the row is made.
        std::string placeholder = name;
        if (recordings::parse_take_name(name)) {
            placeholder = sorvi::privacy_settings::kept_name(name);
            // A rename replaces an existing target on POSIX systems, so this check keeps an
            // earlier take under that name from being lost.
            if (fs::exists(dir / placeholder, ec)) {
                log::warn(kLogTarget, "The take {} has no history row, but {} is taken; left as it is", name, placeholder);
                continue;
            }
            // The file moves before its row is saved, so the row names a file that is already in
            // place. If the save then fails, the next start finds the placeholder without a row.
            fs::rename(path, dir / placeholder, ec);
            if (ec) {
                log::error(kLogTarget, "The take {} could not be kept for a retry: {}", name, ec.message());
                continue;
            }
        }
        HistoryEntry entry;
        entry.file_name = placeholder;
        entry.timestamp = second;
        auto saved = history.save_transcription(std::move(entry));
        if (!saved) return std::unexpected(saved.error());
        // At 16,000 samples a second, 16 samples make a millisecond: 48,000 samples are stored as
        // 3000 and logged as 3.0 s. The row exists by now, so a failure costs only its length and
        // is just a warning.
        if (auto u = c->execute("UPDATE transcription_history SET audio_ms = ?1 WHERE id = ?2",
                                static_cast<std::int64_t>(samples / 16), saved->id);
            !u)
            log::warn(kLogTarget, "The length of the kept take {} was not stored: {}", placeholder, u.error().message);
        log::info(kLogTarget, "A take without a history row ({:.1f} s of audio) waits for a retry as {}",
                  static_cast<double>(samples) / 16000.0, placeholder);
        ++made;
    }
    return made;
}

}  // namespace managers::history
