#include "store/sqlite.hpp"

#include <utility>

#include <sqlite3.h>

#include <fmt/format.h>

namespace nuvra::sqlite {

std::string_view column_type_name(ColumnType type) {
    switch (type) {
        case ColumnType::Integer: return "INTEGER";
        case ColumnType::Float: return "REAL";
        case ColumnType::Text: return "TEXT";
        case ColumnType::Blob: return "BLOB";
        case ColumnType::Null: return "NULL";
    }
    return "NULL";
}

// ------------------------------------------------------------------------------------------------
// Statement

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use) : db_(db), stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      bind_error_(std::move(other.bind_error_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        in_use_ = std::exchange(other.in_use_, nullptr);
        bind_error_ = std::move(other.bind_error_);
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    if (in_use_ != nullptr) {
        ::sqlite3_reset(stmt_);
        ::sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        ::sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    in_use_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
    const int rc = ::sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = Error{rc, ::sqlite3_errmsg(db_)};
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    const int rc = ::sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = Error{rc, ::sqlite3_errmsg(db_)};
    return *this;
}

Statement& Statement::bind(int index, InPlace value) {
    const int rc =
        ::sqlite3_bind_text64(stmt_, index, value.text.empty() ? "" : value.text.data(), value.text.size(),
                                            SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = Error{rc, ::sqlite3_errmsg(db_)};
    return *this;
}

Statement& Statement::bind_null(int index) {
    const int rc = ::sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = Error{rc, ::sqlite3_errmsg(db_)};
    return *this;
}

Result<bool> Statement::step() {
    if (bind_error_) return std::unexpected(*bind_error_);
    const int rc = ::sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Error{::sqlite3_extended_errcode(db_), ::sqlite3_errmsg(db_)});
}

Result<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return {};
    }
}

StatementWork Statement::take_work() {
    return StatementWork{::sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 1),
                         ::sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1)};
}

int Statement::column_count() const { return ::sqlite3_column_count(stmt_); }

ColumnType Statement::column_type(int column) const {
    switch (::sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

std::string_view Statement::column_name(int column) const {
    const char* name = ::sqlite3_column_name(stmt_, column);
    return name != nullptr ? std::string_view(name) : std::string_view("?");
}

Error Statement::column_error(int column, std::string_view problem) const {
    return Error{SQLITE_MISMATCH, fmt::format("column {} ({}) {}", column, column_name(column), problem)};
}

Result<std::int64_t> Statement::get_int64(int column) const {
    const ColumnType type = column_type(column);
    if (type != ColumnType::Integer)
        return std::unexpected(column_error(column, fmt::format("has type {}, expected INTEGER", column_type_name(type))));
    return static_cast<std::int64_t>(::sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::get_text(int column) const {
    const ColumnType type = column_type(column);
    if (type != ColumnType::Text)
        return std::unexpected(column_error(column, fmt::format("has type {}, expected TEXT", column_type_name(type))));
    const auto* bytes = reinterpret_cast<const char*>(::sqlite3_column_text(stmt_, column));
    const int size = ::sqlite3_column_bytes(stmt_, column);
    return std::string(bytes != nullptr ? bytes : "", static_cast<std::size_t>(size));
}

// ------------------------------------------------------------------------------------------------
// Connection

Result<Connection> Connection::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = ::sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error error{rc, db != nullptr ? ::sqlite3_errmsg(db) : ::sqlite3_errstr(rc)};
        ::sqlite3_close(db);
        return std::unexpected(std::move(error));
    }
    ::sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    for (auto& [sql, entry] : cache_) ::sqlite3_finalize(entry.stmt);
    cache_.clear();
    if (db_ != nullptr) ::sqlite3_close(db_);
    db_ = nullptr;
}

Error Connection::last_error(int code) const {
    return Error{db_ != nullptr ? ::sqlite3_extended_errcode(db_) : code,
                 db_ != nullptr ? ::sqlite3_errmsg(db_) : ::sqlite3_errstr(code)};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = ::sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return Statement(db_, stmt, nullptr);
}

Result<Statement> Connection::cached(std::string_view sql) {
    auto found = cache_.find(std::string(sql));
    if (found == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        const int rc = ::sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                            &stmt, nullptr);
        if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
        found = cache_.emplace(std::string(sql), CachedStatement{stmt, false}).first;
    }
    if (found->second.in_use) return prepare(sql);
    found->second.in_use = true;
    return Statement(db_, found->second.stmt, &found->second.in_use);
}

Result<void> Connection::execute(std::string_view sql) {
    auto stmt = cached(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->run();
}

Result<void> Connection::execute_script(std::string_view sql) {
    const char* cursor = sql.data();
    const char* const end = sql.data() + sql.size();
    while (cursor < end) {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = ::sqlite3_prepare_v3(db_, cursor, static_cast<int>(end - cursor), 0, &stmt, &tail);
        if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
        cursor = tail;
        if (stmt == nullptr) continue;  // white space or a comment
        Statement statement(db_, stmt, nullptr);
        if (auto ran = statement.run(); !ran) return ran;
    }
    return {};
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
    const int rc = ::sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
    return {};
}

std::int64_t Connection::changes() const { return ::sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return ::sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return db_ != nullptr && ::sqlite3_get_autocommit(db_) == 0; }

void Connection::rollback_quietly() {
    if (!in_transaction()) return;
    sqlite3_stmt* stmt = nullptr;
    if (::sqlite3_prepare_v2(db_, "ROLLBACK", -1, &stmt, nullptr) == SQLITE_OK) ::sqlite3_step(stmt);
    ::sqlite3_finalize(stmt);
}

}  // namespace nuvra::sqlite
