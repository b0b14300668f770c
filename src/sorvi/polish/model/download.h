#pragma once
// The download of a chain's files from the model hub: resume from the
// ".partial" file with a Range request, one progress stream across the
// files (and the second-hearing model of the whole-text chain), and the
// size and SHA-256 checks before a file takes its final name.
//
// With SORVI_DIZUDIV_KILDE naming a folder (an absolute path), each file is
// cloned from that folder instead: the folder's regular file of the pinned
// file's name, of the pinned size, copied into the ".partial" file (sharing
// its blocks where the file system can), then checked against the pin
// (size, SHA-256, a GGUF file) as a download is. The pin is the build's, or
// the hub's recorded beside the model (resolved from the hub's metadata
// when none is); the folder's file is never taken unchecked, and the hub
// sends no file's bytes. The second hearing's speech model still comes
// through the model catalogue.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "sorvi/polish/model/model.h"
#include "user_errors/user_errors.h"

namespace polish::model {

inline constexpr std::string_view kSourceFolderVariable = "SORVI_DIZUDIV_KILDE";

// One download at a time: a second call while one runs ends at once with
// "already downloading". Blocking; the commands run it as a task.
std::expected<void, user_errors::DownloadError> download(bool stykkevis);

// Fetches one descriptor's file to `path` (resuming its ".partial").
std::expected<void, user_errors::DownloadError> fetch_file(const DizudivModel& m, const std::filesystem::path& path);

// Ends a running download at its next block ("cancelled", partial kept).
void cancel_download();

// The error of the last download when it failed (none once one starts or
// succeeds).
std::optional<user_errors::DownloadError> last_failure();
// What the page shows of a download's error: one short line in the
// interface language, for an error of no known cause too (its text, in
// English and with paths, is the log's).
std::string failure_line(const user_errors::DownloadError& error);

// "sorvi-dizudiv-download-progress" with {"downloaded", "total", "helhet"}.
void emit_download_progress();

}  // namespace polish::model
