#pragma once
// history.db: connections, the schema and its migrations, and the start-up
// maintenance (older-layout conversion, columns added by name, identity
// numbers masked in old rows, statistics tables with their owner rebuild and
// one-time backfill, the audio sweep floor and the free-page clearing).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "managers/history/sqlite.h"

namespace managers::history {

inline constexpr int kSchemaVersion = 4;

// The migration-tracking table of the older SQL layer (rows `version`,
// `success`); databases written by that layer carry it.
inline constexpr std::string_view kOlderLayoutTable = "_orvik_sql_migrations";

// Keys of sorvi_stats_meta.
inline constexpr std::string_view kBackfilledKey = "backfilled_at";
inline constexpr std::string_view kSweepFloorKey = "wav_rydd_fra";
inline constexpr std::string_view kFreePagesKey = "t154_free_pages_cleared";

// Rows whose texts hold a run of six digits: the candidates of the mask pass.
inline constexpr std::string_view kSixDigitGlob = "*[0-9][0-9][0-9][0-9][0-9][0-9]*";

// The SQL function that trims Unicode white space at both ends, registered
// on every connection: unicode_trim(text).
inline constexpr std::string_view kUnicodeTrimFunction = "unicode_trim";

// Opens a connection (read-write, created when missing, extended result
// codes), busy timeout 5000 ms, secure_delete on, and the SQL functions of
// history. The journal mode is left as the file has it.
Result<Connection> get_connection(const std::filesystem::path& db_path);

Result<std::int32_t> user_version(Connection& c);

// Fixes the floor on the first call on a database, then only reads it.
Result<std::int64_t> audio_sweep_floor(Connection& c);

// True when the free pages were cleared once; false for no row or an error.
bool free_pages_cleared(Connection& c);

// VACUUM, then PRAGMA wal_checkpoint(TRUNCATE); true when VACUUM succeeded.
bool vacuum_after_clear(Connection& c);

// The one-time free-page clearing (runs on its own thread).
void clear_old_free_pages(const std::filesystem::path& db_path);

// Steps 4 to 11 of the start-up on an open connection: conversion,
// migrations, columns, error marks, mask pass, statistics tables. The
// backfill reads recordings from `recordings_dir`. Returns the version
// the file had before the migrations.
Result<std::int32_t> initialise_schema(Connection& c, const std::filesystem::path& recordings_dir);

}  // namespace managers::history
