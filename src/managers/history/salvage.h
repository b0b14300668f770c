#pragma once
// What a damaged history.db still holds: every row SQLite reads of it, by
// rowid order, the unreadable stretches stepped over one rowid at a time,
// copied into a new database of the current schema.
#include <cstddef>
#include <filesystem>
#include <string>

#include "managers/history/sqlite.h"

namespace managers::history {

// Whether SQLite finds the existing database damaged (its quick check, or
// SQLITE_CORRUPT / SQLITE_NOTADB on the way there), and what it said. An
// absent file, or a check that could not run for another reason (busy,
// locked), is not damaged: opening it says what is wrong.
struct Check {
    bool damaged = false;
    std::string said;
};
Check check_database(const std::filesystem::path& db_path);

// Copies every row still read of each table of `from` (opened read-only,
// left as it is) into the table of the same name in `to`, the columns both
// have; the dictations copied.
Result<std::size_t> salvage_rows(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace managers::history
