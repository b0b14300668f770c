/*
 * Wraps the SQLite C interface so that failures come back as Result values and handles have
 * owners. A Connection prepares Statements, a Statement is bound and stepped, and a Row reads
 * columns by name from the row it stands on. Statements keep a plain pointer to their connection
 * for error texts, so the connection has to outlive them, and a Row is good only until its
 * statement is stepped or reset.
 */
#include "managers/history/sqlite.h"

namespace managers::history {

// Prefers the connection's extended code and its message, which say more than rc. If rc is 11 and
// the connection holds 267, the low bytes agree and 267 is reported; if the connection holds 0 by
// then, rc and its general text are used.
Error Error::from_sqlite(sqlite3* db, int rc) {
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // An error code that the connection no longer holds (a later call
    // succeeded) still names the failure that was reported.
    if (db && (code & 0xff) != (rc & 0xff)) return Error{sqlite3_errstr(rc), rc};
    return Error{std::move(message), code};
}

Error no_rows_error() { return Error::text("Query returned no rows"); }

Result<Connection> open_database(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite usually gives a handle even when opening fails. Owning it at once closes it on the
    // error path, after its message has been copied; it is null only when no memory was left for
    // it.
    Connection c(raw);
    if (rc != SQLITE_OK) {
        Error e = raw ? Error::from_sqlite(raw, rc) : Error{sqlite3_errstr(rc), rc};
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(raw, 1);
    return c;
}

Result<void> Connection::exec(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    const std::string text(sql);
    const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_.get(), rc));
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    // The length is passed, so no terminator is needed. Only the first statement in the text is
    // compiled; several at once need exec.
    const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        return std::unexpected(Error::from_sqlite(db_.get(), rc));
    }
    return Statement(db_.get(), s);
}

// Indexes count from 1. A statement that has been stepped must be reset before it is bound again,
// or SQLite refuses the call.
Result<void> Statement::bind(int index, const Value& v) {
    int rc = SQLITE_OK;
    sqlite3_stmt* s = s_.get();
    if (std::holds_alternative<std::nullptr_t>(v))
        rc = sqlite3_bind_null(s, index);
    else if (auto* i = std::get_if<std::int64_t>(&v))
        rc = sqlite3_bind_int64(s, index, *i);
    else if (auto* d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(s, index, *d);
    else {
        const auto& t = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the value may go away before the step.
        rc = sqlite3_bind_text64(s, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_, rc));
    return {};
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(s_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Error::from_sqlite(db_, rc));
}

Result<void> Statement::reset() {
    // SQLite repeats the last step's failure here, so an error need not mean that the reset itself
    // went wrong. Bound values are kept.
    const int rc = sqlite3_reset(s_.get());
    if (rc != SQLITE_OK) return std::unexpected(Error::from_sqlite(db_, rc));
    return {};
}

// The match is exact in case, and the first of several equal names wins.
Result<int> Row::index(std::string_view name) const {
    const int n = sqlite3_column_count(s_);
    for (int i = 0; i < n; ++i) {
        const char* col = sqlite3_column_name(s_, i);
        if (col && name == col) return i;
    }
    return std::unexpected(Error::text("Invalid column name: " + std::string(name)));
}

Error Row::type_error(int i) const {
    // The position is SQLite's own type code, 1 for integer to 5 for null, so the order must stay.
    static constexpr const char* kTypes[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
    const int t = sqlite3_column_type(s_, i);
    return Error::text(std::string("Invalid column type ") + kTypes[t >= 1 && t <= 5 ? t : 0] + " at index: " +
                       std::to_string(i) + ", name: " + sqlite3_column_name(s_, i));
}

Result<std::int64_t> Row::int64(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    // Checked first because SQLite would otherwise convert silently, turning the text "12" into
    // the number 12.
    if (sqlite3_column_type(s_, *i) != SQLITE_INTEGER) return std::unexpected(type_error(*i));
    return sqlite3_column_int64(s_, *i);
}

Result<std::string> Row::text(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    if (sqlite3_column_type(s_, *i) != SQLITE_TEXT) return std::unexpected(type_error(*i));
    // The type test has ruled out NULL, so text_at has a value here.
    return *text_at(*i);
}

Result<bool> Row::boolean(std::string_view name) const {
    auto v = int64(name);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

Result<std::optional<std::int64_t>> Row::opt_int64(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    // Only NULL becomes none; a value of the wrong type is still an error.
    if (is_null(*i)) return std::optional<std::int64_t>{};
    auto v = int64(name);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::int64_t>{*v};
}

Result<std::optional<std::string>> Row::opt_text(std::string_view name) const {
    auto i = index(name);
    if (!i) return std::unexpected(i.error());
    if (is_null(*i)) return std::optional<std::string>{};
    auto v = text(name);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>{std::move(*v)};
}

// Unlike text, this accepts other types and gives them as SQLite's text form.
std::optional<std::string> Row::text_at(int i) const {
    if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
    // The byte count is asked for after the text, since a conversion can change it. Using it keeps
    // NUL bytes inside the value.
    const int n = sqlite3_column_bytes(s_, i);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

}  // namespace managers::history
