/*
 * Opens connections to history.db and brings its tables to the current layout at start-up.
 * initialise_schema runs the steps in a fixed order: the older version record is carried over
 * before the numbered migrations, and these create the table that the named columns, the mask pass
 * and the statistics work on. Finished work is recognised from user_version, from the columns
 * present or from keys in sorvi_stats_meta, so a later start skips it, while the mask pass looks
 * for candidates at each start. The free-page clearing stands apart, with its own connection and
 * its own key.
 */
#include "managers/history/database.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

#include "audio_toolkit/audio/utils.h"
#include "managers/history/app.h"
#include "managers/history/entry.h"
#include "managers/history/recording_files.h"
#include "platform/base/log.h"
#include "sorvi/stats/stats.h"
#include "sorvi_text/mask.h"
#include "sorvi_text/unicode.h"

namespace managers::history {
namespace log = platform::log;

namespace {

// Gives SQL the same trimming that corrections get in C++, so the two sides of the comparison in
// apply_auto_correction agree. NULL stays NULL.
void unicode_trim(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    // The text is fetched before its byte count, because fetching it may convert the value and
    // change the count.
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    const std::string_view t = sorvi_text::trim(std::string_view(p ? p : "", static_cast<std::size_t>(n)));
    // The trimmed view points into memory that SQLite owns for this call, so SQLITE_TRANSIENT
    // makes it take its own copy.
    sqlite3_result_text64(ctx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Entry i takes a database from version i to i + 1, so order and position are fixed: a file at
// version 2 runs entries 2 and 3. New steps go at the end, together with a higher kSchemaVersion.
constexpr std::array<std::string_view, kSchemaVersion> kMigrations = {
    "CREATE TABLE IF NOT EXISTS transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT "
    "NULL, timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text "
    "TEXT NOT NULL);",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

struct NamedColumn {
    std::string_view name;
    std::string_view type;
};
// These columns are added when missing, whatever user_version says. None has NOT NULL or a
// default, so rows from before a column read as NULL. Order matters in one place: corrected_text
// must come before correction_source, whose first fill reads it.
constexpr NamedColumn kNamedColumns[] = {
    {"source_name", "TEXT"},     {"corrected_text", "TEXT"},  {"corrected_at", "INTEGER"},
    {"correction_source", "TEXT"}, {"ble_feil_at", "INTEGER"}, {"eier", "TEXT"},
    {"audio_ms", "INTEGER"},     {"fillers_removed", "INTEGER"}, {"restarts_fixed", "INTEGER"},
    {"dictionary_hits", "INTEGER"}, {"line_breaks", "INTEGER"}, {"app_kind", "TEXT"},
    {"model", "TEXT"},           {"paste_result", "TEXT"},
    {"polish_skipped", "TEXT"}, {"not_typed", "TEXT"},
};

// Used both to create the day table and to copy it in the owner rebuild, so the two stay in step.
// The separator must be exactly a comma and one blank, since create_day_table splits on it.
constexpr std::string_view kDayColumns =
    "words, dictations, timed_words, audio_ms, longest_ms, tallied, fillers_removed, restarts_fixed, "
    "dictionary_hits, line_breaks";

// Turns each name into a counter column: "words, dictations" becomes "words INTEGER NOT NULL
// DEFAULT 0, dictations INTEGER NOT NULL DEFAULT 0, ". The trailing comma leads into the PRIMARY
// KEY clause.
std::string create_day_table() {
    std::string cols;
    std::string_view rest = kDayColumns;
    while (!rest.empty()) {
        const auto comma = rest.find(", ");
        // For the last name comma is npos, and substr then takes the whole rest.
        cols += std::string(rest.substr(0, comma)) + " INTEGER NOT NULL DEFAULT 0, ";
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 2);
    }
    return "CREATE TABLE IF NOT EXISTS sorvi_stats_day (eier TEXT NOT NULL DEFAULT '', day TEXT NOT NULL, " + cols +
           "PRIMARY KEY (eier, day));";
}
// No owner is stored as '' here, not as NULL as in transcription_history. SQLite treats NULLs in
// such a key as distinct, so NULL owners would never meet on one row.
constexpr std::string_view kCreateHourTable =
    "CREATE TABLE IF NOT EXISTS sorvi_stats_hour (eier TEXT NOT NULL DEFAULT '', hour INTEGER NOT NULL, words "
    "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (eier, hour));";
constexpr std::string_view kCreateKindTable =
    "CREATE TABLE IF NOT EXISTS sorvi_stats_kind (eier TEXT NOT NULL DEFAULT '', kind TEXT NOT NULL, words "
    "INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (eier, kind));";
constexpr std::string_view kCreateMetaTable =
    "CREATE TABLE IF NOT EXISTS sorvi_stats_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);";

// The table name is spliced into the SQL, so pass only fixed names; the column name is bound. A
// table that does not exist gives false, not an error.
Result<bool> has_column(Connection& c, std::string_view table, std::string_view column) {
    auto v = query_int(c, "SELECT COUNT(*) > 0 FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1",
                       std::string(column));
    if (!v) return std::unexpected(v.error());
    return v->value_or(0) != 0;
}

// Carries the version recorded by the older layer over to user_version. Without this,
// run_migrations would see 0 and add columns that already exist, which SQLite rejects.
Result<void> convert_older_layout(Connection& c) {
    auto exists = query_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1",
                            std::string(kOlderLayoutTable));
    if (!exists) return std::unexpected(exists.error());
    if (exists->value_or(0) == 0) return {};
    auto version = user_version(c);
    if (!version) return std::unexpected(version.error());
    // A version of 1 or more means user_version is already in use and must not be overwritten.
    if (*version >= 1) return {};
    // Only successful steps count: with 1, 2 and 3 succeeded and 4 failed, the version becomes 3
    // and run_migrations then runs just the last entry.
    auto highest = query_int(c, "SELECT COALESCE(MAX(version), 0) FROM \"" + std::string(kOlderLayoutTable) +
                                    "\" WHERE success = 1");
    if (!highest) return std::unexpected(highest.error());
    const std::int64_t v = highest->value_or(0);
    if (v <= 0) return {};
    const auto clamped = static_cast<std::int32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::int32_t>::max()));
    log::info(kLogTarget, "Converting history.db from the older SQL layout at migration version {}", clamped);
    if (auto r = c.exec("PRAGMA user_version = " + std::to_string(clamped)); !r) return r;
    log::info(kLogTarget, "Migration tracking converted: user_version set to {}", clamped);
    return {};
}

Result<void> run_migrations(Connection& c, std::int32_t version) {
    if (version == kSchemaVersion) return {};
    // A higher version is left as it is and is not an error; the later start-up steps still run on
    // such a file.
    if (version > kSchemaVersion) {
        log::warn(kLogTarget, "history.db is from a newer version of Orvik; opening it without migrating");
        return {};
    }
    return in_transaction(c, [&]() -> Result<void> {
        // A negative version starts at the first entry, which keeps the index in range.
        for (int i = std::max(version, 0); i < kSchemaVersion; ++i) {
            if (auto r = c.exec(kMigrations[static_cast<std::size_t>(i)]); !r) return r;
        }
        // The version is set in the same transaction as the changes, so the two cannot drift apart
        // if a step fails.
        return c.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    });
}

// In one transaction: a new database gets every column with one write to the disk.
Result<void> add_named_columns(Connection& c) {
    return in_transaction(c, [&]() -> Result<void> {
        for (const auto& col : kNamedColumns) {
            auto has = has_column(c, "transcription_history", col.name);
            if (!has) return std::unexpected(has.error());
            if (*has) continue;
            if (auto r = c.exec("ALTER TABLE transcription_history ADD COLUMN " + std::string(col.name) + " " +
                                std::string(col.type));
                !r)
                return r;
            log::info(kLogTarget, "Added the {} column to transcription history", col.name);
            // Corrections stored before this column existed are marked as manual. This happens
            // only on the run that adds the column, so automatic ones stored later keep their own
            // source.
            if (col.name == "correction_source") {
                auto r = c.execute("UPDATE transcription_history SET correction_source = ?1 WHERE corrected_text IS NOT NULL",
                                   std::string(SOURCE_MANUAL));
                if (!r) return std::unexpected(r.error());
            }
        }
        return {};
    });
}

Result<void> create_error_marks(Connection& c) {
    if (auto r = c.exec("CREATE TABLE IF NOT EXISTS sorvi_ble_feil (id INTEGER PRIMARY KEY AUTOINCREMENT, at INTEGER "
                        "NOT NULL)");
        !r)
        return r;
    // CREATE TABLE IF NOT EXISTS leaves an existing table alone, so eier is added separately. A
    // new table gets it the same way.
    auto has = has_column(c, "sorvi_ble_feil", "eier");
    if (!has) return std::unexpected(has.error());
    if (!*has) return c.exec("ALTER TABLE sorvi_ble_feil ADD COLUMN eier TEXT");
    return {};
}

// Reads every candidate row first, then rewrites the changed ones.
Result<std::size_t> mask_rows(Connection& c) {
    struct Candidate {
        std::int64_t id;
        std::string text;
        std::optional<std::string> post, corrected;
    };
    // The inner block ends the SELECT before the updates start, so no row is changed under an open
    // cursor on the same table.
    std::vector<Candidate> rows;
    {
        auto st = c.prepare(
            "SELECT id, transcription_text, post_processed_text, corrected_text FROM transcription_history WHERE "
            "transcription_text GLOB ?1 OR post_processed_text GLOB ?1 OR corrected_text GLOB ?1");
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(std::string(kSixDigitGlob)); !b) return std::unexpected(b.error());
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            const Row row = st->row();
            rows.push_back({row.int64_at(0), row.text_at(1).value_or(""), row.text_at(2), row.text_at(3)});
        }
    }
    // An absent text stays absent, so NULL columns are not turned into empty strings.
    auto mask = [](const std::optional<std::string>& t) -> std::optional<std::string> {
        if (!t) return std::nullopt;
        return sorvi_text::mask_national_ids(*t);
    };
    std::size_t updated = 0;
    for (const auto& r : rows) {
        const std::string text = sorvi_text::mask_national_ids(r.text);
        const auto post = mask(r.post);
        const auto corrected = mask(r.corrected);
        // The six-digit pattern is only a coarse filter. Rows that masking leaves alone are not
        // written, and the returned count covers rewritten rows only.
        if (text == r.text && post == r.post && corrected == r.corrected) continue;
        auto u = c.execute(
            "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, corrected_text = ?3 "
            "WHERE id = ?4",
            text, opt(post), opt(corrected), r.id);
        if (!u) return std::unexpected(u.error());
        ++updated;
    }
    return updated;
}

// Gives statistics tables from before owners the eier column. It is part of the primary key, which
// SQLite cannot alter in place, so each table is renamed, created anew, filled and dropped.
Result<void> rebuild_for_owners(Connection& c) {
    // Checking the day table is enough, because all three tables are rebuilt in one transaction.
    auto has = has_column(c, "sorvi_stats_day", "eier");
    if (!has) return std::unexpected(has.error());
    if (*has) return {};
    struct Table {
        std::string name, create, columns;
    };
    const Table tables[] = {
        {"sorvi_stats_day", create_day_table(), "day, " + std::string(kDayColumns)},
        {"sorvi_stats_hour", std::string(kCreateHourTable), "hour, words"},
        {"sorvi_stats_kind", std::string(kCreateKindTable), "kind, words"},
    };
    return in_transaction(c, [&]() -> Result<void> {
        for (const auto& t : tables) {
            // The copy leaves eier out, so old counts land under the default ''. Each name in the
            // column list must also exist in the old table, or the whole rebuild fails.
            const std::string batch = "ALTER TABLE " + t.name + " RENAME TO " + t.name + "_v1;" + t.create +
                                      "INSERT INTO " + t.name + " (" + t.columns + ") SELECT " + t.columns + " FROM " +
                                      t.name + "_v1;" + "DROP TABLE " + t.name + "_v1;";
            if (auto r = c.exec(batch); !r) return r;
        }
        return {};
    });
}

// The recording's length in milliseconds, when its WAV file reads.
std::optional<std::uint32_t> wav_length_ms(const std::filesystem::path& path) {
    auto info = audio_toolkit::audio::utils::read_wav_info(path);
    if (!info) return std::nullopt;
    // Multiplying before dividing keeps the fraction of a second: 24000 frames at 16000 per second
    // give 1500 ms, not 1000.
    const std::int64_t ms = info->frames * 1000 / info->sample_rate;
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Counts the dictations already in history into the statistics tables, once. The counts and the
// done mark share a transaction, so a failed run leaves no partial counts for the next one to add
// to. Rows with a source_name are not dictations and are left out.
Result<void> backfill(Connection& c, const std::filesystem::path& recordings_dir) {
    return in_transaction(c, [&]() -> Result<void> {
        struct Dictation {
            std::int64_t id, timestamp;
            std::string text, file_name, owner;
            std::optional<std::int64_t> audio_ms;
        };
        // The rows are collected first, since the loop below updates the table they are read from.
        std::vector<Dictation> rows;
        {
            auto st = c.prepare(
                "SELECT id, timestamp, COALESCE(post_processed_text, transcription_text), file_name, audio_ms, "
                "COALESCE(eier, '') FROM transcription_history WHERE source_name IS NULL ORDER BY id");
            if (!st) return std::unexpected(st.error());
            while (true) {
                auto more = st->step();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                const Row row = st->row();
                std::optional<std::int64_t> audio;
                // A NULL length must stay apart from 0: only NULL makes the loop below measure the
                // recording.
                if (!row.is_null(4)) audio = row.int64_at(4);
                rows.push_back({row.int64_at(0), row.int64_at(1), row.text_at(2).value_or(""),
                                row.text_at(3).value_or(""), row.text_at(5).value_or(""), audio});
            }
        }
        for (const auto& r : rows) {
            const std::uint32_t words = sorvi::stats::count_words(r.text);
            DictationFacts facts;
            if (r.audio_ms) {
                facts.audio_ms = static_cast<std::uint32_t>(
                    std::clamp<std::int64_t>(*r.audio_ms, 0, std::numeric_limits<std::uint32_t>::max()));
            } else if (auto path = entry_recording(recordings_dir, r.id, r.file_name)) {
                // Measuring is best effort. A recording that does not read, or an update that
                // fails, leaves facts.audio_ms unset, and the words are still counted.
                if (auto ms = wav_length_ms(*path)) {
                    auto u = c.execute("UPDATE transcription_history SET audio_ms = ?1 WHERE id = ?2",
                                       std::int64_t{*ms}, r.id);
                    if (u) facts.audio_ms = *ms;
                }
            }
            // Comes after the length is stored, so an entry without words still gets its audio_ms
            // but adds nothing to the statistics.
            if (words == 0) continue;
            if (auto rec = sorvi::stats::record_dictation(c, r.owner, r.timestamp, words, facts); !rec) return rec;
        }
        // Written even when there were no rows, so an empty history is not gone through again at
        // the next start.
        auto mark = c.execute("INSERT INTO sorvi_stats_meta (key, value) VALUES (?1, strftime('%s','now'))",
                              std::string(kBackfilledKey));
        if (!mark) return std::unexpected(mark.error());
        return {};
    });
}

// The order matters: new tables come out in the current layout, older ones are rebuilt with
// owners, and only then can the backfill record per owner.
Result<void> create_statistics(Connection& c, const std::filesystem::path& recordings_dir) {
    if (auto r = c.exec(create_day_table() + std::string(kCreateHourTable) + std::string(kCreateKindTable) +
                        std::string(kCreateMetaTable));
        !r)
        return r;
    if (auto r = rebuild_for_owners(c); !r) return r;
    auto done = query_int(c, "SELECT value FROM sorvi_stats_meta WHERE key = ?1", std::string(kBackfilledKey));
    if (!done) return std::unexpected(done.error());
    // The presence of the key decides, not the time stored in it.
    if (*done) return {};
    return backfill(c, recordings_dir);
}

}  // namespace

// The settings made here belong to the connection, not to the file, so each new connection needs
// them. SQL that calls unicode_trim fails on a connection opened another way.
Result<Connection> get_connection(const std::filesystem::path& db_path) {
    auto c = open_database(db_path);
    if (!c) return c;
    sqlite3* db = c->get();
    if (const int rc = sqlite3_busy_timeout(db, 5000); rc != SQLITE_OK)
        return std::unexpected(Error::from_sqlite(db, rc));
    // Deleted content is overwritten with zeros instead of being left readable in free pages.
    if (auto r = c->exec("PRAGMA secure_delete = ON"); !r) return std::unexpected(r.error());
    const int rc = sqlite3_create_function_v2(db, kUnicodeTrimFunction.data(), 1,
                                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                              &unicode_trim, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db, rc));
    return c;
}

Result<std::int32_t> user_version(Connection& c) {
    auto v = query_int(c, "PRAGMA user_version");
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(v->value_or(0));
}

// INSERT OR IGNORE keeps the time of the first call, so the floor does not move at later starts.
// The sorvi_stats_meta table must exist.
Result<std::int64_t> audio_sweep_floor(Connection& c) {
    auto put = c.execute("INSERT OR IGNORE INTO sorvi_stats_meta (key, value) VALUES (?1, strftime('%s','now'))",
                         std::string(kSweepFloorKey));
    if (!put) return std::unexpected(put.error());
    auto v = query_int(c, "SELECT value FROM sorvi_stats_meta WHERE key = ?1", std::string(kSweepFloorKey));
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(no_rows_error());
    return **v;
}

bool free_pages_cleared(Connection& c) {
    auto v = query_int(c, "SELECT 1 FROM sorvi_stats_meta WHERE key = ?1", std::string(kFreePagesKey));
    return v && v->has_value();
}

// Must be called outside a transaction, because SQLite refuses VACUUM inside one.
bool vacuum_after_clear(Connection& c) {
    bool ok = true;
    if (auto r = c.exec("VACUUM"); !r) {
        log::warn(kLogTarget, "VACUUM after clearing history failed: {}", r.error().message);
        ok = false;
    }
    // In WAL mode the log can still hold old pages after VACUUM, hence the truncation. An error
    // here is logged but does not change the result.
    if (auto r = query_int(c, "PRAGMA wal_checkpoint(TRUNCATE)"); !r)
        log::warn(kLogTarget, "WAL checkpoint after clearing history failed: {}", r.error().message);
    return ok;
}

// Failures are only logged. The key is written after a successful VACUUM and not before, so a
// failed attempt is repeated at the next call.
void clear_old_free_pages(const std::filesystem::path& db_path) {
    auto c = get_connection(db_path);
    if (!c) {
        log::warn(kLogTarget, "Could not clear old free pages: {}", c.error().message);
        return;
    }
    if (free_pages_cleared(*c)) return;
    if (!vacuum_after_clear(*c)) {
        log::warn(kLogTarget, "Could not clear old free pages: VACUUM did not run");
        return;
    }
    auto r = c->execute("INSERT OR IGNORE INTO sorvi_stats_meta (key, value) VALUES (?1, strftime('%s','now'))",
                        std::string(kFreePagesKey));
    if (r)
        log::info(kLogTarget, "Cleared free pages left from before secure_delete");
    else
        log::warn(kLogTarget, "Could not clear old free pages: {}", r.error().message);
}

// Stops at the first error in the conversion, migrations, columns, error marks or statistics.
// Masking, the index and the sweep floor only log a warning, so the history still opens without
// them.
Result<std::int32_t> initialise_schema(Connection& c, const std::filesystem::path& recordings_dir) {
    if (auto r = convert_older_layout(c); !r) return std::unexpected(r.error());
    // Read after the conversion, so a file from the older layer reports its converted version, and
    // a new file reports 0.
    auto before = user_version(c);
    if (!before) return std::unexpected(before.error());
    log::debug(kLogTarget, "Database version before migration: {}", *before);
    if (auto r = run_migrations(c, *before); !r) return std::unexpected(r.error());
    if (auto r = add_named_columns(c); !r) return std::unexpected(r.error());
    if (auto r = create_error_marks(c); !r) return std::unexpected(r.error());
    if (auto masked = mask_rows(c); !masked)
        log::warn(kLogTarget, "Could not mask older history rows: {}", masked.error().message);
    else if (*masked > 0)
        log::info(kLogTarget, "Masked fødselsnummer in {} stored history rows", *masked);
    // Needs the named columns, since the backfill reads source_name, audio_ms and eier.
    if (auto r = create_statistics(c, recordings_dir); !r) return std::unexpected(r.error());
    // The newest dictation of an owner without sorting the whole table. The
    // index is partial, so the page query keeps walking the row ids.
    if (auto r = c.exec("CREATE INDEX IF NOT EXISTS transcription_history_latest ON transcription_history (eier, "
                        "timestamp) WHERE transcription_text != '' AND source_name IS NULL");
        !r)
        log::warn(kLogTarget, "Could not create the index of the newest dictations: {}", r.error().message);
    // Must follow create_statistics, which creates the table the floor is kept in.
    if (auto floor = audio_sweep_floor(c); !floor)
        log::warn(kLogTarget, "Could not set the audio sweep floor: {}", floor.error().message);
    return *before;
}

}  // namespace managers::history
