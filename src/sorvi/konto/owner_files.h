#pragma once
// The removal of one owner's history rows with their recordings.
#include <filesystem>
#include <optional>
#include <string>

#include "managers/history/manager.h"

namespace sorvi::konto {

// Deletes the rows of `owner` (none: the rows made while signed out) and
// their recordings. The ids actually removed come back even when a row
// could not be deleted; the error says why the removal stopped.
managers::history::Removal owner_dictation_files(managers::history::Connection& c,
                                                 const std::filesystem::path& recordings_dir,
                                                 const std::optional<std::string>& owner);

}  // namespace sorvi::konto
