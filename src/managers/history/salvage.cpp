/*
 * Checks a database file for damage and copies the rows that can still be read into another
 * database. The copy opens the source read-only, takes the list of tables from the destination,
 * and moves them one by one inside a single transaction. Within a table it switches between a fast
 * range read and single-rowid probes whenever the range read fails. Trouble in the source means
 * fewer rows, while trouble in the destination is returned as an error.
 */
#include "managers/history/salvage.h"

#include "managers/history/database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace managers::history {

namespace {

using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Extended result codes keep the primary code in their low byte, so the mask makes this work for
// both kinds: 267 & 0xff is 11, SQLITE_CORRUPT.
bool is_damage(int rc) { return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB; }

// Gives null on failure; the reason is then still held by the connection, where callers read it
// with sqlite3_errcode before making another call.
Stmt prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

// Quotes an identifier for use in SQL text, where names cannot be bound as parameters. An inner
// quote is doubled: a"b becomes "a""b".
std::string sql_name(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// The table's columns, in order; none when its schema cannot be read.
std::vector<std::string> columns_of(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    Stmt s = prepare(db, "SELECT name FROM pragma_table_info(?1)");
    if (!s) return out;
    sqlite3_bind_text(s.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW)
        if (auto* t = sqlite3_column_text(s.get(), 0)) out.emplace_back(reinterpret_cast<const char*>(t));
    return out;
}

// None covers a statement that does not compile, a read that fails, no row, and a NULL such as
// max(rowid) gives for an empty table.
std::optional<std::int64_t> single_int(sqlite3* db, const std::string& sql, const std::string& arg = {}) {
    Stmt s = prepare(db, sql);
    if (!s) return std::nullopt;
    if (!arg.empty()) sqlite3_bind_text(s.get(), 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s.get(), 0);
}

// Rows of one table copied by rowid order: a range read until SQLite stops
// at a damaged page, then one rowid at a time until a row reads again.
Result<std::size_t> copy_table(sqlite3* from, sqlite3* to, const std::string& table) {
    const auto theirs = columns_of(from, table);
    std::vector<std::string> common;
    // Only shared columns are copied, in the destination's order; a column that only the
    // destination has gets its default.
    for (const auto& c : columns_of(to, table))
        if (std::ranges::find(theirs, c) != theirs.end()) common.push_back(c);
    if (common.empty()) return std::size_t{0};
    std::string list, marks;
    for (std::size_t i = 0; i < common.size(); ++i) {
        list += (i ? ", " : "") + sql_name(common[i]);
        marks += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    // The rowid comes first, so common[i] is result column i + 1, which is also the number of its
    // parameter in the insert.
    const std::string select = "SELECT rowid, " + list + " FROM " + sql_name(table);
    Stmt range = prepare(from, select + " WHERE rowid > ?1 ORDER BY rowid");
    Stmt point = prepare(from, select + " WHERE rowid = ?1");
    Stmt insert = prepare(to, "INSERT OR REPLACE INTO " + sql_name(table) + " (" + list + ") VALUES (" + marks + ")");
    // The two failures differ: an insert that does not compile is the destination's fault and an
    // error, while a table the source cannot read simply yields no rows.
    if (!insert) return std::unexpected(Error::from_sqlite(to, sqlite3_errcode(to)));
    if (!range || !point) return std::size_t{0};

    // The highest rowid the table may hold, as far as anything still says.
    std::int64_t bound = std::numeric_limits<std::int64_t>::min();
    // Either source may be lost to the damage, so the larger of those that still answer is used.
    // The sequence can also lie above the highest rowid when later rows were deleted.
    if (auto m = single_int(from, "SELECT max(rowid) FROM " + sql_name(table))) bound = std::max(bound, *m);
    if (auto q = single_int(from, "SELECT seq FROM sqlite_sequence WHERE name = ?1", table)) bound = std::max(bound, *q);

    std::size_t copied = 0;
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    bool any = false;
    // Copies the current row of either select and moves last up to it, so the next range read
    // starts after it. The insert is reset first because a statement that has been stepped must be
    // reset before it is bound again.
    const auto take = [&](sqlite3_stmt* s) -> Result<void> {
        last = sqlite3_column_int64(s, 0);
        any = true;
        sqlite3_reset(insert.get());
        for (std::size_t i = 0; i < common.size(); ++i)
            sqlite3_bind_value(insert.get(), static_cast<int>(i + 1), sqlite3_column_value(s, static_cast<int>(i + 1)));
        if (const int rc = sqlite3_step(insert.get()); rc != SQLITE_DONE)
            return std::unexpected(Error::from_sqlite(to, rc));
        ++copied;
        return {};
    };
    // Each turn ends the loop or copies at least one row by probing, which raises last, so the
    // loop cannot stall on one damaged spot.
    for (;;) {
        sqlite3_reset(range.get());
        sqlite3_bind_int64(range.get(), 1, last);
        int rc;
        while ((rc = sqlite3_step(range.get())) == SQLITE_ROW)
            if (auto r = take(range.get()); !r) return std::unexpected(r.error());
        if (rc == SQLITE_DONE) break;
        // Past the damage: the next rowid that still reads. Without a
        // bound from the table, as far as a thousand rowids past the last.
        const std::int64_t first = any ? last + 1 : 1;
        // Say rows up to 40 were copied, reading 41 fails and bound is 30: rowids 41 to 1040 are
        // tried. If 45 reads, it is copied and the range read resumes above 45. With bound at 2000
        // the probing would go on to 2000. Before any row is copied, last is only a marker, so
        // probing starts at 1.
        const std::int64_t until = std::max(bound, (any ? last : 0) + 1000);
        bool found = false;
        for (std::int64_t id = first; id <= until && !found; ++id) {
            sqlite3_reset(point.get());
            sqlite3_bind_int64(point.get(), 1, id);
            if (sqlite3_step(point.get()) == SQLITE_ROW) {
                if (auto r = take(point.get()); !r) return std::unexpected(r.error());
                found = true;
            }
        }
        if (!found) break;
    }
    return copied;
}

// A file cut short whose header still counts the pages it had: SQLite
// refuses its schema. Its whole pages are read from memory under a header
// that counts only them, so every page still there can be reached.
std::optional<std::string> whole_pages_of_cut_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 100 || bytes.compare(0, 16, std::string_view("SQLite format 3\0", 16)) != 0) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    // The page size is a big-endian 16-bit number at offset 16. As 65536 does not fit there, the
    // format writes it as 1.
    std::uint32_t page = byte(16) << 8 | byte(17);
    if (page == 1) page = 65536;
    if (page < 512 || (page & (page - 1)) != 0) return std::nullopt;
    const std::uint32_t counted = byte(28) << 24 | byte(29) << 16 | byte(30) << 8 | byte(31);
    const std::uint64_t whole = bytes.size() / page;
    if (whole == 0 || counted <= whole) return std::nullopt;
    // A file of 10,000 bytes with 4096-byte pages and a count of 5 has two whole pages: it is cut
    // to 8192 bytes and 2 is written big-endian at offset 28. The count fits in four bytes because
    // it is below the old one.
    bytes.resize(static_cast<std::size_t>(whole * page));
    for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(28 + i)] = static_cast<char>(whole >> (24 - 8 * i));
    return bytes;
}

// The damaged file opened to be read only: from memory when it was cut
// short, else itself (with its write-ahead log kept beside it).
std::unique_ptr<sqlite3, SqliteCloser> open_damaged(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    if (auto pages = whole_pages_of_cut_file(file)) {
        if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(raw);
            return nullptr;
        }
        std::unique_ptr<sqlite3, SqliteCloser> db(raw);
        const auto n = static_cast<sqlite3_int64>(pages->size());
        // The buffer must come from SQLite's allocator, since FREEONCLOSE hands it over to be
        // freed with sqlite3_free. SQLite also frees it when the deserialize call fails, so that
        // path must not free it again.
        auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(n)));
        if (!copy) return nullptr;
        std::memcpy(copy, pages->data(), pages->size());
        if (sqlite3_deserialize(raw, "main", copy, n, n, SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY) !=
            SQLITE_OK)
            return nullptr;
        return db;
    }
    const int rc = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // A failed open can still leave a handle that has to be closed, so it gets its owner before
    // the result is tested.
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    if (rc != SQLITE_OK) return nullptr;
    return db;
}

}  // namespace

Check check_database(const std::filesystem::path& db_path) {
    struct stat st {};
    // A missing file returns here with the default result, not damaged and with no message.
    if (::lstat(db_path.c_str(), &st) != 0) return {};
    sqlite3* raw = nullptr;
    const int open = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, SqliteCloser> db(raw);
    if (open != SQLITE_OK) return {is_damage(open), sqlite3_errstr(open)};
    sqlite3_extended_result_codes(raw, 1);
    // The argument 1 stops the check at the first problem. A sound database gives one row with the
    // text "ok"; any other text is the finding.
    Stmt s = prepare(raw, "PRAGMA quick_check(1)");
    if (!s) {
        const int rc = sqlite3_errcode(raw);
        // The message belongs to the connection, but it is copied into the result before the
        // connection closes on return.
        return {is_damage(rc), sqlite3_errmsg(raw)};
    }
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        const auto* t = sqlite3_column_text(s.get(), 0);
        const std::string said = t ? reinterpret_cast<const char*>(t) : "";
        return {said != "ok", said};
    }
    return {is_damage(rc), sqlite3_errmsg(raw)};
}

Result<std::size_t> salvage_rows(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::unique_ptr<sqlite3, SqliteCloser> src = open_damaged(from);
    if (!src) return std::size_t{0};
    auto dst = get_connection(to);
    if (!dst) return std::unexpected(dst.error());
    std::vector<std::string> tables;
    {
        // SQLite's own tables are left out, as it maintains them itself and they are not ordinary
        // tables to insert into.
        Stmt s = prepare(dst->get(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        if (!s) return std::unexpected(Error::from_sqlite(dst->get(), sqlite3_errcode(dst->get())));
        while (sqlite3_step(s.get()) == SQLITE_ROW)
            tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
    }
    std::size_t dictations = 0;
    // All tables share one transaction, and the first failing table ends the copy with its error.
    // Rows of the other tables are copied too but not counted.
    auto done = in_transaction(*dst, [&]() -> Result<void> {
        for (const auto& t : tables) {
            auto n = copy_table(src.get(), dst->get(), t);
            if (!n) return std::unexpected(n.error());
            if (t == "transcription_history") dictations = *n;
        }
        return {};
    });
    if (!done) return std::unexpected(done.error());
    return dictations;
}

}  // namespace managers::history
