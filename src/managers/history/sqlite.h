#pragma once
// A thin layer over SQLite for history.db: owned connections and
// statements, binding by position, columns read by name, and one error type
// that keeps SQLite's extended result code.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace managers::history {

// An error of history. `sqlite_code` is the extended result code when an
// SQLite failure lies in the error's cause chain, else 0.
struct Error {
    std::string message;
    int sqlite_code = 0;

    static Error text(std::string message) { return Error{std::move(message), 0}; }
    // The message SQLite gives for a failed call on `db` (its own errmsg).
    static Error from_sqlite(sqlite3* db, int rc);
    // The same cause under a new message (the code stays in the chain).
    Error with_message(std::string m) const { return Error{std::move(m), sqlite_code}; }
    int primary_code() const { return sqlite_code & 0xff; }
};

template <class T>
using Result = std::expected<T, Error>;

// "Query returned no rows": a lookup that needed a row found none.
Error no_rows_error();

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// Value from an optional: NULL when absent.
template <class T>
Value opt(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (std::is_same_v<T, std::string>)
        return *v;
    else
        return static_cast<std::int64_t>(*v);
}

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Statement;

class Connection {
public:
    Connection() = default;
    explicit Connection(sqlite3* db) : db_(db, SqliteCloser{}) {}
    // A handle on a connection kept elsewhere, holding `hold` (its lock)
    // for as long as the handle lives.
    Connection(std::shared_ptr<sqlite3> db, std::shared_ptr<void> hold) : hold_(std::move(hold)), db_(std::move(db)) {}

    // The connection itself, to be kept beyond this handle.
    std::shared_ptr<sqlite3> shared() const { return db_; }

    sqlite3* get() const { return db_.get(); }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs one or more statements without parameters.
    Result<void> exec(std::string_view sql);
    Result<Statement> prepare(std::string_view sql);
    // Prepares, binds the values in order as ?1, ?2, ... and steps to the end.
    // Returns the number of changed rows.
    template <class... V>
    Result<std::int64_t> execute(std::string_view sql, V&&... values);

    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
    std::int64_t changes() const { return sqlite3_changes64(db_.get()); }

private:
    // Released after the connection is let go of.
    std::shared_ptr<void> hold_;
    std::shared_ptr<sqlite3> db_;
};

// One result row, read by column name.
class Row {
public:
    explicit Row(sqlite3_stmt* s) : s_(s) {}
    // The index of the named column, or the "Invalid column name" error.
    Result<int> index(std::string_view name) const;
    bool is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

    Result<std::int64_t> int64(std::string_view name) const;
    Result<std::string> text(std::string_view name) const;
    // An integer, non-zero meaning true.
    Result<bool> boolean(std::string_view name) const;
    Result<std::optional<std::int64_t>> opt_int64(std::string_view name) const;
    Result<std::optional<std::string>> opt_text(std::string_view name) const;

    // By position, for statements whose columns are fixed.
    std::int64_t int64_at(int i) const { return sqlite3_column_int64(s_, i); }
    std::optional<std::string> text_at(int i) const;

private:
    Error type_error(int i) const;
    sqlite3_stmt* s_;
};

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}

    Result<void> bind(int index, const Value& v);
    template <class... V>
    Result<void> bind_all(V&&... values) {
        int i = 0;
        Result<void> r;
        ((r ? (r = bind(++i, Value(std::forward<V>(values))), 0) : 0), ...);
        return r;
    }
    // True with a row to read, false at the end.
    Result<bool> step();
    Row row() const { return Row(s_.get()); }
    Result<void> reset();

private:
    sqlite3* db_;
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> s_;
};

template <class... V>
Result<std::int64_t> Connection::execute(std::string_view sql, V&&... values) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(std::forward<V>(values)...); !b) return std::unexpected(b.error());
    while (true) {
        auto r = st->step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
    }
    return changes();
}

// Opens `path` read-write, creating it when missing, with extended result
// codes on. No pragma is run here.
Result<Connection> open_database(const std::filesystem::path& path);

// Runs `sql` with the values bound and returns the first row's first column
// as an integer, or none when there is no row.
template <class... V>
Result<std::optional<std::int64_t>> query_int(Connection& c, std::string_view sql, V&&... values) {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(std::forward<V>(values)...); !b) return std::unexpected(b.error());
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>{st->row().int64_at(0)};
}

// Runs `body` inside BEGIN IMMEDIATE ... COMMIT; any error rolls back.
template <class F>
Result<void> in_transaction(Connection& c, F&& body) {
    if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return b;
    Result<void> r = body();
    if (r) r = c.exec("COMMIT");
    if (!r) (void)c.exec("ROLLBACK");
    return r;
}

}  // namespace managers::history
