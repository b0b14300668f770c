// history.db at start-up: layout, migrations, repairs, the mask pass, the
// statistics backfill, the free-page clearing, and the recovery of an
// unreadable file.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "../golden.h"
#include "history_support.h"
#include "platform/testing/shell_double.h"
#include "../run_process.h"

namespace history_test {
namespace {

// The tests prepare a data folder in some earlier state, run a start on it, and check what the
// start left through separate connections, the sqlite3 tool or the raw bytes of the files. build()
// lays down older databases from plain SQL, so nothing of the current layout slips in. Where a
// test needs the current layout with old content, it calls open() twice: the first call makes the
// tables, rows are then planted by SQL, and the second start works on them. LogCapture has to
// exist before the start whose lines are checked.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    // lstat reports on a symbolic link itself and does not follow it, so callers pass the real
    // file when they want its mode.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // The mask keeps the setuid, setgid and sticky bits too, so a stray one of these fails a
    // comparison with 0600.
    return st.st_mode & 07777;
}

// A separate process reads the file here, so the result does not depend on the program's own
// connection code. The tool must be installed at this path. A failing command is recorded as a
// test failure, but its output is still returned.
std::string sqlite_cli(const fs::path& db, const std::string& command) {
    auto r = test::run_process("/usr/bin/sqlite3", {"sqlite3", db.string(), command});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// A file that cannot be opened gives an empty string. A check that some text is absent would then
// pass for the wrong reason, so such callers first make sure the file exists.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The statements of the older layers, to build their databases.
const char* const kOldMigrations[] = {
    "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, timestamp "
    "INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text TEXT NOT NULL);",
    "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT;",
    "ALTER TABLE transcription_history ADD COLUMN post_process_requested BOOLEAN NOT NULL DEFAULT 0;",
};

// The defaults give a database with all four old columns' statements run, no tracking table and
// user_version 0. The tracking rows are written only when tracking_table is set.
struct OldDatabase {
    int migrations = 4;                             // of the four, applied in order
    std::vector<std::pair<int, bool>> tracking;     // rows of the older layer's table (version, success)
    bool tracking_table = false;
    int user_version = 0;
    std::string extra;                              // more statements
};

// An ASSERT in here ends only this function, not the test that called it. The order matters: extra
// comes last because its statements alter or fill the tables that the migrations create. The
// connection closes on return, before the start under test opens the file.
void build(const fs::path& db, const OldDatabase& o) {
    auto c = open_database(db);
    ASSERT_TRUE(c);
    for (int i = 0; i < o.migrations; ++i) ASSERT_TRUE(c->exec(kOldMigrations[i]));
    if (o.tracking_table) {
        const std::string t = "\"" + std::string(kOlderLayoutTable) + "\"";
        ASSERT_TRUE(c->exec("CREATE TABLE " + t + " (version BIGINT PRIMARY KEY, description TEXT, success BOOLEAN)"));
        for (auto [v, ok] : o.tracking) {
            ASSERT_TRUE(c->execute("INSERT INTO " + t + " (version, description, success) VALUES (?1, 'm', ?2)",
                                   std::int64_t{v}, std::int64_t{ok}));
        }
    }
    ASSERT_TRUE(c->exec("PRAGMA user_version = " + std::to_string(o.user_version)));
    if (!o.extra.empty()) {
        ASSERT_TRUE(c->exec(o.extra));
    }
}

using HistoryDb = HistoryFixture;

TEST_F(HistoryDb, FreshDataFolderHasTheWholeLayout) {
    // Made before open(), or the line about the new recordings folder would be missed.
    platform::testing::LogCapture logs;
    open();
    std::string seen = sqlite_cli(db, ".schema");
    seen += "user_version " + sqlite_cli(db, "PRAGMA user_version;");
    seen += "keys " + sqlite_cli(db, "SELECT group_concat(key, ' ') FROM (SELECT key FROM sorvi_stats_meta ORDER BY key);");
    seen += "columns " + sqlite_cli(db, "SELECT COUNT(*) FROM pragma_table_info('transcription_history');");
    const fs::path golden = golden::path_of("history_schema.txt");
    // With this variable set, the golden file is overwritten with the present output and the
    // comparison below then passes by itself, so the changed file has to be read by a person. The
    // temporary stream closes at the end of its statement, which lets read_all see the whole text.
    if (std::getenv("VOKRA_UPDATE_GOLDEN")) {
        std::ofstream(golden) << seen;
    }
    EXPECT_EQ(seen, read_all(golden));
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(mode_of(recordings), 0700u);
    EXPECT_TRUE(logs.has("Created recordings directory: " + recordings.string()));
    platform::testing::ShellDouble shell;
    expose_recordings(*history, shell);
    // The shell may be given the recordings folder and nothing else; the data folder above it also
    // holds history.db.
    EXPECT_EQ(shell.asset_dirs, (std::vector<fs::path>{recordings}));
}

TEST_F(HistoryDb, ModesOfExistingFilesAndFolders) {
    struct Row {
        const char* what;
        unsigned recordings_before, db_before;
        bool db_as_link;
        unsigned recordings_after, db_after;
    };
    // An existing recordings folder keeps its mode, even 0755, while a plain history.db is
    // narrowed from 0644 to 0600. Behind a symbolic link the target keeps 0644: the start does not
    // change the mode of a file that lies elsewhere.
    const Row rows[] = {
        {"loose modes", 0755, 0644, false, 0755, 0600},
        {"already private", 0700, 0600, false, 0700, 0600},
        {"database behind a symbolic link", 0750, 0644, true, 0750, 0644},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::testing::TempDir d("history-modes", scratch_base());
        fs::create_directory(d.path() / "recordings");
        ::chmod((d.path() / "recordings").c_str(), r.recordings_before);
        // The path of the real file in both cases, since mode_of would report the link's own mode
        // for history.db in the last row.
        const fs::path file = r.db_as_link ? d.path() / "real.db" : d.path() / "history.db";
        // SQLite takes an empty file as an empty database, so the start goes through and only the
        // modes are at stake.
        write_file(file, "");
        ::chmod(file.c_str(), r.db_before);
        if (r.db_as_link) fs::create_symlink(file, d.path() / "history.db");
        platform::testing::LogCapture logs;
        auto h = start_history(app(), d.path());
        ASSERT_TRUE(h) << h.error().cause.message;
        (*h)->wait_for_background();
        EXPECT_EQ(mode_of(d.path() / "recordings"), r.recordings_after);
        EXPECT_EQ(mode_of(file), r.db_after);
        EXPECT_FALSE(logs.has("Created recordings directory"));
    }
}

TEST_F(HistoryDb, OlderLayoutsAndVersionsReachTheCurrentOne) {
    struct Row {
        const char* what;
        OldDatabase old;
        std::vector<const char*> logged;
    };
    // In the third row the tracking table says that version 2 failed, so only version 1 counts:
    // user_version becomes 1 and the start runs migrations 2 to 4. The last row is at version 7,
    // which is above 4, so no migration runs, yet columns such as app_kind are still added.
    const Row rows[] = {
        {"older layout, all four done", {4, {{1, true}, {2, true}, {3, true}, {4, true}}, true, 0, ""},
         {"Migration tracking converted: user_version set to 4", "Database already at latest version 4"}},
        {"older layout, two done", {2, {{1, true}, {2, true}}, true, 0, ""},
         {"Migration tracking converted: user_version set to 2", "Database migrated from version 2 to 4"}},
        {"older layout, the second failed", {1, {{1, true}, {2, false}}, true, 0, ""},
         {"Migration tracking converted: user_version set to 1", "Database migrated from version 1 to 4"}},
        {"versioned, one done", {1, {}, false, 1, ""}, {"Database migrated from version 1 to 4"}},
        {"newer version", {4, {}, false, 7, ""},
         {"history.db is from a newer version of Orvik; opening it without migrating", "Added the app_kind column"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        platform::testing::TempDir d("history-old", scratch_base());
        build(d.path() / "history.db", r.old);
        platform::testing::LogCapture logs;
        auto h = start_history(app(), d.path());
        ASSERT_TRUE(h) << h.error().cause.message;
        (*h)->wait_for_background();
        auto c = get_connection(d.path() / "history.db");
        // A version is never lowered: the row that starts at 7 stays at 7, and the others end at
        // 4.
        EXPECT_EQ(*user_version(*c), std::max(4, r.old.user_version));
        // The same column count is expected from each starting point, so a path that skips an
        // added column shows up here.
        EXPECT_EQ(**query_int(*c, "SELECT COUNT(*) FROM pragma_table_info('transcription_history')"), 25);
        EXPECT_EQ(**query_int(*c, "SELECT COUNT(*) FROM pragma_table_info('sorvi_ble_feil') WHERE name = 'eier'"), 1);
        EXPECT_EQ(**query_int(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'sorvi_stats_%'"), 4);
        // Converting the tracking leaves the older layer's table in place, and a database that
        // never had one does not get one.
        EXPECT_EQ(**query_int(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1", std::string(kOlderLayoutTable)),
                  r.old.tracking_table ? 1 : 0);
        for (const char* line : r.logged) EXPECT_TRUE(logs.has(line)) << line;
    }
}

TEST_F(HistoryDb, CorrectionsFromBeforeTheirSourceCountAsManual) {
    // The database is at version 4 and has corrected_text but no correction_source, so the start
    // must add that column and fill it for the rows already there.
    build(db, {4, {}, false, 4,
               "ALTER TABLE transcription_history ADD COLUMN corrected_text TEXT;"
               "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, corrected_text) "
               "VALUES ('a.wav', 1, 't', 'x', 'rettet'), ('b.wav', 2, 't', 'y', NULL), ('c.wav', 3, 't', 'z', '');"});
    open();
    auto c = conn();
    auto st = c.prepare("SELECT file_name, correction_source FROM transcription_history ORDER BY id");
    std::vector<std::pair<std::string, std::optional<std::string>>> got;
    while (*st->step()) got.emplace_back(*st->row().text_at(0), st->row().text_at(1));
    using P = std::pair<std::string, std::optional<std::string>>;
    // The choice is made on NULL, not on length: the empty correction of c.wav counts as manual,
    // and b.wav, which has none, keeps a NULL source.
    EXPECT_EQ(got, (std::vector<P>{{"a.wav", "manuell"}, {"b.wav", std::nullopt}, {"c.wav", "manuell"}}));
}

TEST_F(HistoryDb, StartMasksIdentityNumbersInOldRows) {
    const std::string id = valid_national_id(24, 12, 91);
    // The number with a space after its sixth digit, a common way to write it, which must be
    // masked as well.
    const std::string spaced = id.substr(0, 6) + " " + id.substr(6);
    const std::string bad = invalid_national_id(24, 12, 91);
    struct Row {
        std::string text;
        std::optional<std::string> post, corrected;
        std::string text_after;
        std::optional<std::string> post_after, corrected_after;
        bool rewritten;
    };
    // The first three rows hold a valid number in a different column each. The last two must stay
    // untouched: one number is invalid, and "12345 67890" has ten digits where an identity number
    // has eleven.
    const std::vector<Row> rows = {
        {"nr " + id, std::nullopt, std::nullopt, "nr " + kBullets, std::nullopt, std::nullopt, true},
        {"ok", "pp " + spaced, std::nullopt, "ok", "pp " + kBullets, std::nullopt, true},
        {"ok", std::nullopt, id + "!", "ok", std::nullopt, kBullets + "!", true},
        {"feil " + bad, std::nullopt, std::nullopt, "feil " + bad, std::nullopt, std::nullopt, false},
        {"kort 12345 67890", std::nullopt, std::nullopt, "kort 12345 67890", std::nullopt, std::nullopt, false},
    };
    open();
    // The trigger notes each updated row, so the test can tell a row that was left alone from one
    // rewritten with the same text. It fires on updates only, so the inserts below leave no trace
    // in it.
    sql("CREATE TABLE rewritten (id INTEGER); CREATE TRIGGER t AFTER UPDATE ON transcription_history BEGIN INSERT "
        "INTO rewritten VALUES (new.id); END;");
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) {
        auto c = conn();
        // Inserted by plain SQL, past the history object, so the numbers are stored unmasked as in
        // an old database.
        ASSERT_TRUE(c.execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text, "
                              "post_processed_text, corrected_text) VALUES ('f', 1, 't', ?1, ?2, ?3)",
                              r.text, opt(r.post), opt(r.corrected)));
        ids.push_back(c.last_insert_rowid());
    }
    platform::testing::LogCapture logs;
    // This second start is the one that meets the rows and masks them.
    open();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].text);
        auto e = *history->get_entry_by_id(ids[i]);
        EXPECT_EQ(e->transcription_text, rows[i].text_after);
        EXPECT_EQ(e->post_processed_text, rows[i].post_after);
        EXPECT_EQ(e->corrected_text, rows[i].corrected_after);
        // The bool compares as 1 or 0, so a masked row must be updated exactly once and the others
        // not at all.
        EXPECT_EQ(int_of("SELECT COUNT(*) FROM rewritten WHERE id = " + std::to_string(ids[i])), rows[i].rewritten);
    }
    EXPECT_TRUE(logs.has("Masked fødselsnummer in 3 stored history rows"));
}

TEST_F(HistoryDb, StatisticsFromBeforeOwnersAreRebuiltUnderTheSignedOutOwner) {
    // These statistics tables have the day, hour or kind alone as their primary key. SQLite cannot
    // change a primary key with ALTER TABLE, so adding an owner to it takes a new table and a
    // copy. The backfilled_at mark is present and there are no dictations, so the totals below can
    // only come from the copied rows.
    build(db, {4, {}, false, 4,
               "CREATE TABLE sorvi_stats_day (day TEXT PRIMARY KEY, words INTEGER NOT NULL DEFAULT 0, dictations "
               "INTEGER NOT NULL DEFAULT 0, timed_words INTEGER NOT NULL DEFAULT 0, audio_ms INTEGER NOT NULL DEFAULT "
               "0, longest_ms INTEGER NOT NULL DEFAULT 0, tallied INTEGER NOT NULL DEFAULT 0, fillers_removed INTEGER "
               "NOT NULL DEFAULT 0, restarts_fixed INTEGER NOT NULL DEFAULT 0, dictionary_hits INTEGER NOT NULL "
               "DEFAULT 0, line_breaks INTEGER NOT NULL DEFAULT 0);"
               "CREATE TABLE sorvi_stats_hour (hour INTEGER PRIMARY KEY, words INTEGER NOT NULL DEFAULT 0);"
               "CREATE TABLE sorvi_stats_kind (kind TEXT PRIMARY KEY, words INTEGER NOT NULL DEFAULT 0);"
               "CREATE TABLE sorvi_stats_meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
               "INSERT INTO sorvi_stats_meta VALUES ('backfilled_at', 5);"
               "INSERT INTO sorvi_stats_day (day, words, dictations, line_breaks) VALUES ('2026-01-02', 40, 3, 2);"
               "INSERT INTO sorvi_stats_hour VALUES (9, 40);"
               "INSERT INTO sorvi_stats_kind VALUES ('epost', 40);"});
    open();
    // The three 40s come from the day, hour and kind rows; the 3 is the dictations, and the 0 the
    // timed words, which the old row left at their default.
    EXPECT_EQ(totals(""), (Totals{40, 3, 0, 40, 40}));
    EXPECT_EQ(int_of("SELECT line_breaks FROM sorvi_stats_day WHERE eier = '' AND day = '2026-01-02'"), 2);
    // The copy must leave no table behind whose name ends in _v1.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%_v1'"), 0);
}

TEST_F(HistoryDb, BackfillCountsStoredDictationsOnce) {
    open();
    // A folder with a recording's name: the path exists, but there is no audio to measure in it.
    fs::create_directory(recordings / "folder.wav");
    // 24000 samples are expected to give 1500 ms and 8000 to give 500 ms, that is 16 samples to
    // the millisecond.
    write_wav("measured.wav", 24000);
    write_wav("silent.wav", 8000);
    write_file(dir / "outside.wav", "");
    // A proper WAV file, but outside the recordings folder. If the stored name were followed out
    // of the folder, the row would get 2000 ms instead of none.
    write_wav("../outside.wav", 32000);
    // A WAV header that says 0 channels.
    std::string header = read_all(recordings / "measured.wav").substr(0, 44);
    // Byte 22 is the low byte of the channel count in a WAV header. The length cannot be worked
    // out from such a header, and the start must get past it.
    header[22] = 0;
    write_file(recordings / "zero.wav", header);
    struct Row {
        const char* file;
        const char* text;
        std::string extra_cols, extra_vals;
        // Empty means that the column stays NULL, which the query below reads as -1.
        std::optional<std::int64_t> audio_after;
    };
    // A length already stored, 2500, is kept. The row with "..." has no words, so it gets its
    // length but is not counted as a dictation. The row with a source_name adds none of its five
    // words and gets no length.
    const std::vector<Row> rows = {
        {"stored.wav", "tre ord her", ", audio_ms", ", 2500", 2500},
        {"measured.wav", "fire ord er her", "", "", 1500},
        {"silent.wav", "...", "", "", 500},
        {"file.wav", "fem ord i en fil", ", source_name", ", 'lyd.mp3'", std::nullopt},
        {"../outside.wav", "to ord", "", "", std::nullopt},
        {"zero.wav", "ett", "", "", std::nullopt},
        {"folder.wav", "ett", "", "", std::nullopt},
        {"missing.wav", "ett", "", "", std::nullopt},
    };
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(insert_row(r.file, kStart, r.text, std::nullopt, r.extra_cols, r.extra_vals));
    // The first start already set backfilled_at on an empty table, so the mark must go or the next
    // start would skip the count. The value 7 is planted to show that the backfill leaves the
    // other key alone.
    sql("DELETE FROM sorvi_stats_meta WHERE key = 'backfilled_at'; UPDATE sorvi_stats_meta SET value = 7 WHERE key = "
        "'wav_rydd_fra'");
    platform::testing::LogCapture logs;
    open();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].file);
        const auto audio = int_of("SELECT COALESCE(audio_ms, -1) FROM transcription_history WHERE id = " +
                                  std::to_string(ids[i]));
        EXPECT_EQ(audio, rows[i].audio_after.value_or(-1));
    }
    // 3 + 4 + 2 + 1 + 1 + 1 words in six dictations; two of them measured.
    EXPECT_EQ(totals(""), (Totals{12, 6, 7, 12, 0}));
    // The fifth row is "../outside.wav": a name that leads out of the folder is logged as having
    // no recording, although a file lies there.
    EXPECT_TRUE(logs.has("History entry " + std::to_string(ids[4]) + " has no recording"));
    EXPECT_EQ(int_of("SELECT value FROM sorvi_stats_meta WHERE key = 'wav_rydd_fra'"), 7);

    // A second start leaves the statistics alone.
    insert_row("later.wav", kStart, "enda flere ord her");
    open();
    // The mark is back, so the four words of later.wav are not counted and nothing is counted
    // twice.
    EXPECT_EQ(totals(""), (Totals{12, 6, 7, 12, 0}));
}

TEST_F(HistoryDb, ConnectionsHaveTheirSettings) {
    open();
    // WAL mode is stored in the database file, so other connections see it. The busy timeout and
    // secure_delete belong to one connection and are therefore read on the connection that was
    // just opened.
    sql("PRAGMA journal_mode = WAL");
    auto c = conn();
    EXPECT_EQ(**query_int(c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(**query_int(c, "PRAGMA secure_delete"), 1);
    EXPECT_EQ(*text_of("PRAGMA journal_mode"), "wal");
    sql("CREATE TABLE pk (id INTEGER PRIMARY KEY); INSERT INTO pk VALUES (1)");
    auto dup = c.exec("INSERT INTO pk VALUES (1)");
    ASSERT_FALSE(dup);
    // The extended result code is expected, which names the kind of constraint; the plain
    // SQLITE_CONSTRAINT would not tell a duplicate key from other breaches.
    EXPECT_EQ(dup.error().sqlite_code, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(HistoryDb, ClearedFreePagesHoldNoDeletedText) {
    const std::string marker = "MARKØR-hemmelig-tekst-0042";
    {
        // Written without secure_delete, as older versions did.
        auto c = open_database(db);
        ASSERT_TRUE(c);
        // Set explicitly, because some builds of SQLite turn secure_delete on by default and would
        // then wipe the text at once.
        ASSERT_TRUE(c->exec("PRAGMA secure_delete = OFF"));
        ASSERT_TRUE(c->exec(kOldMigrations[0]));
        // Fifty rows of more than 200 bytes fill over 10,000 bytes, so the delete frees whole
        // pages and not just gaps within one.
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(c->execute("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                                   "VALUES ('f', 1, 't', ?1)",
                                   marker + std::string(200, 'x')));
        ASSERT_TRUE(c->exec("DELETE FROM transcription_history"));
    }
    // The old text must really be in the file at this point, or its absence later would prove
    // nothing.
    ASSERT_NE(read_all(db).find(marker), std::string::npos);
    open();
    // The key records that the clearing has been done for this database.
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM sorvi_stats_meta WHERE key = 't154_free_pages_cleared'"), 1);
    // The first part covered text deleted before this start; this row covers text that the program
    // itself stores and then deletes.
    insert_row("g.wav", 1, marker);
    ASSERT_TRUE(history->cleanup_old_entries());  // the default keeps seven days: the row from 1970 goes
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 0);
    // The side files can hold copies of pages, so deleted text may outlast its removal from the
    // main file. Those that do not exist are skipped.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path p = db.string() + suffix;
        if (fs::exists(p)) {
            EXPECT_EQ(read_all(p).find(marker), std::string::npos) << p;
        }
    }
}

TEST_F(HistoryDb, UnreadableDatabaseIsMovedAsideOnce) {
    std::string junk(4096, '\0');
    // The same bytes on every run. The first is 13, so the file does not begin with SQLite's
    // header text and cannot be opened as a database.
    for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919 + 13) % 251);
    write_file(db, junk);
    // The log has to move along with its database, or it would lie beside the new file under the
    // name SQLite looks for.
    write_file(db.string() + "-wal", "wal bytes");
    platform::testing::LogCapture logs;
    open();
    const std::string t = std::to_string(now());
    EXPECT_EQ(read_all(db.string() + ".korrupt-" + t), junk);
    // The "-wal" comes after the time, so the pair set aside still carries the names by which
    // SQLite matches a log to its database.
    EXPECT_EQ(read_all(db.string() + ".korrupt-" + t + "-wal"), "wal bytes");
    // A new database at the current version stands in the old one's place, and it is empty because
    // nothing could be read from the junk.
    EXPECT_EQ(int_of("PRAGMA user_version"), 4);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM transcription_history"), 0);
    EXPECT_TRUE(logs.has("history.db cannot be read ("));
}

TEST_F(HistoryDb, LockedDatabaseIsNotMovedAndTheStartFails) {
    open();
    // The history object lets go of the database first, so that the exclusive lock below can be
    // taken.
    history.reset();
    auto holder = conn();
    // Keeps other connections out of a database that is perfectly readable, so the start meets a
    // lock and not damage.
    ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
    auto h = start_history(app(), dir);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message, "Failed to initialize history manager");
    // primary_code is compared because SQLite may report a more detailed form of the busy code.
    EXPECT_EQ(h.error().cause.primary_code(), SQLITE_BUSY);
    // A lock passes, so it must not be treated as damage: moving the file would take it from under
    // the connection that is using it.
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("korrupt"), std::string::npos) << e.path();
    ASSERT_TRUE(holder.exec("ROLLBACK"));
}

}  // namespace
}  // namespace history_test
