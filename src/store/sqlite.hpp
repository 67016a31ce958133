#pragma once

// A thin layer over the SQLite C API for the task store: one connection, prepared statements with
// bound parameters, and typed column reads that refuse a value of the wrong type.
//
// SQL text is always a constant of the calling code; values only ever travel as bound parameters.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace nuvra::sqlite {

// An SQLite failure: its (extended) result code and its own message text.
struct Error {
    int code = 0;
    std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// The column types SQLite reports for a value.
enum class ColumnType { Integer, Float, Text, Blob, Null };
std::string_view column_type_name(ColumnType type);

class Connection;

// A text bound in place (Statement::bind).
struct InPlace {
    std::string_view text;
};

// What SQLite did running a statement: virtual machine steps, and the rows it stepped over scanning a
// whole table.
struct StatementWork {
    std::int64_t steps = 0;
    std::int64_t full_scan_steps = 0;

    StatementWork& operator+=(const StatementWork& other) {
        steps += other.steps;
        full_scan_steps += other.full_scan_steps;
        return *this;
    }
};

// A prepared statement. Parameters are numbered from 1, columns from 0. A statement taken from the
// connection's cache is reset (bindings cleared) and handed back when this object goes away; an owned
// one is finalised.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Bind failures are kept and reported by the next step(), so binding reads as one chain.
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind_null(int index);
    // A text SQLite reads where it stands instead of copying it first: it must stay there, unchanged,
    // until this statement has run and been handed back (a message's text may be many megabytes).
    Statement& bind(int index, InPlace value);
    template <class T>
        requires std::is_integral_v<T> && (!std::is_same_v<T, bool>) && (!std::is_same_v<T, std::int64_t>)
    Statement& bind(int index, T value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, std::nullopt_t) { return bind_null(index); }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind_null(index);
    }
    // Binds the arguments to ?1, ?2, … in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Advances to the next row: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps until the statement is done, ignoring any rows (INSERT, UPDATE, DELETE, DDL).
    Result<void> run();

    // Column reads of the current row. Integers must be stored as INTEGER and fit the target type;
    // texts must be stored as TEXT; std::optional accepts NULL. Anything else is an Error whose text
    // names the column.
    int column_count() const;
    ColumnType column_type(int column) const;
    // The column's name in the statement ("?" when SQLite has none), as the read errors name it.
    std::string_view column_name(int column) const;
    template <class T>
    Result<T> get(int column) const;

    // The work done by every run of this statement since the last call (a cached statement's counts
    // carry over from one borrowing to the next), and the counts cleared.
    StatementWork take_work();

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use);

    Error column_error(int column, std::string_view problem) const;
    Result<std::int64_t> get_int64(int column) const;
    Result<std::string> get_text(int column) const;
    void release();

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool* in_use_ = nullptr;  // set for statements borrowed from the cache
    std::optional<Error> bind_error_;
};

class Connection {
public:
    // Read-write, created when missing, URI names accepted, no SQLite-side mutex (callers serialise).
    static Result<Connection> open(const std::filesystem::path& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // A statement prepared once and kept for the life of the connection. Asking for a statement that
    // is already in use (a nested use of the same text) gives a fresh, owned one.
    Result<Statement> cached(std::string_view sql);
    // A statement prepared for this one use.
    Result<Statement> prepare(std::string_view sql);

    // Prepares (cached) and runs one statement to completion.
    Result<void> execute(std::string_view sql);
    // Prepares (cached), binds the arguments to ?1, ?2, … and runs the statement to completion.
    template <class... Args>
    Result<void> run(std::string_view sql, const Args&... args) {
        auto stmt = cached(sql);
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        return stmt->bind_all(args...).run();
    }
    // Runs every statement of a constant script in order; the first failure stops it.
    Result<void> execute_script(std::string_view sql);

    Result<void> set_busy_timeout(int milliseconds);

    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    // The rowid of the row that the most recent successful INSERT added.
    std::int64_t last_insert_rowid() const;
    // True while an explicit transaction is open.
    bool in_transaction() const;
    // Rolls back an open transaction; a failure of the rollback itself is ignored.
    void rollback_quietly();

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    Error last_error(int code) const;
    void close();

    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, CachedStatement> cache_;
};

// --- typed column reads

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Result<T> Statement::get(int column) const {
    if constexpr (IsOptional<T>::value) {
        if (column_type(column) == ColumnType::Null) return T{};
        auto value = get<typename T::value_type>(column);
        if (!value) return std::unexpected(std::move(value.error()));
        return T{std::move(*value)};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return get_text(column);
    } else if constexpr (std::is_same_v<T, bool>) {
        auto value = get_int64(column);
        if (!value) return std::unexpected(std::move(value.error()));
        return *value != 0;
    } else {
        static_assert(std::is_integral_v<T>, "unsupported column type");
        auto value = get_int64(column);
        if (!value) return std::unexpected(std::move(value.error()));
        if constexpr (!std::is_same_v<T, std::int64_t>) {
            if (*value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (*value > 0 && static_cast<std::uint64_t>(*value) > std::numeric_limits<T>::max()))
                return std::unexpected(column_error(column, "holds " + std::to_string(*value) + ", out of range"));
        }
        return static_cast<T>(*value);
    }
}

}  // namespace nuvra::sqlite
