#pragma once

// Reading query rows into records: the one way a store operation turns a row into a value.
//
// A record names the members its columns fill, in column order:
//
//     struct RunningTask {
//         std::string id;
//         std::uint32_t attempt = 0;
//         static constexpr auto row_fields() { return std::tuple{&RunningTask::id, &RunningTask::attempt}; }
//     };
//
// A record without row_fields() is read by its JSON field list (record_fields()), whose order is then
// also its column order. A record declared outside the file that reads it gets its list beside that
// SELECT by specialising RowFields (in the one translation unit that reads it). A plain column type
// (text, integer, flag, a named enum, or an optional of text or integer) is a row of one column.
//
// Every column is read with sqlite::Statement::get, so a value of the wrong type is an error naming
// the column. An enum column holds the enum's name (json_record::EnumTraits); a name the enum does not
// know is InvalidStoredStatus with the stored text, reported only when every column has the right type,
// unless the enum gives such a name an error of its own (UnknownName). A JSON member (json_record::Json,
// or an optional of it for a column that may be NULL) is read from the column's JSON text; text that
// does not parse is a Database error "column {n} ({name}) does not hold JSON: {why}", reported at the
// column like a column of the wrong type.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_record.hpp"
#include "store/sqlite.hpp"
#include "store/task_engine.hpp"
#include "store/task_store_error.hpp"

namespace nuvra::row_mapping {

// A value read from exactly one column.
template <class T>
inline constexpr bool kIsColumn = std::is_same_v<T, std::string> || std::is_integral_v<T> ||
                                  json_record::NamedEnum<T> || sqlite::IsOptional<T>::value;

// The members a row of R fills, in column order: a tuple of member pointers or json_record fields.
template <class R>
struct RowFields {
    static constexpr auto fields() {
        if constexpr (requires { R::row_fields(); }) {
            return R::row_fields();
        } else {
            return R::record_fields();
        }
    }
};

// Specialised with `static TaskStoreError error(const std::string& stored)` for an enum whose unknown
// stored names have an error of their own: it is reported at the column, like a column of the wrong
// type, ahead of the columns after it.
template <class E>
struct UnknownName {};

namespace detail {

template <class Field>
constexpr auto member_of(const Field& field) {
    if constexpr (std::is_member_object_pointer_v<Field>) {
        return field;
    } else {
        return field.member;
    }
}

// Reads the columns of the current row one after another, keeping the first failure.
class ColumnReader {
public:
    explicit ColumnReader(const sqlite::Statement& row) : row_(row) {}

    template <class T>
    void read(T& out) {
        const int column = next_++;
        if (type_error_) return;
        if constexpr (json_record::NamedEnum<T>) {
            auto text = row_.get<std::string>(column);
            if (!text) {
                type_error_ = TaskStoreError(text.error());
            } else if (auto value = json_record::enum_from_name<T>(*text)) {
                out = *value;
            } else if constexpr (requires { UnknownName<T>::error(*text); }) {
                type_error_ = UnknownName<T>::error(*text);
            } else if (!value_error_) {
                value_error_ = TaskStoreError::invalid_stored_status(std::move(*text));
            }
        } else if constexpr (std::is_same_v<T, json_record::Json>) {
            auto text = row_.get<std::string>(column);
            if (!text) {
                type_error_ = TaskStoreError(text.error());
            } else {
                read_json(column, *text, out);
            }
        } else if constexpr (std::is_same_v<T, std::optional<json_record::Json>>) {
            auto text = row_.get<std::optional<std::string>>(column);
            if (!text) {
                type_error_ = TaskStoreError(text.error());
            } else if (*text) {
                read_json(column, **text, out.emplace());
            } else {
                out.reset();
            }
        } else {
            auto value = row_.get<T>(column);
            if (!value) {
                type_error_ = TaskStoreError(value.error());
            } else {
                out = std::move(*value);
            }
        }
    }

    // A column of the wrong type first; then a stored value the record cannot take.
    std::optional<TaskStoreError> failure() {
        if (type_error_) return std::move(type_error_);
        return std::move(value_error_);
    }

private:
    void read_json(int column, std::string_view text, json_record::Json& out) {
        auto parsed = json_record::parse(text);
        if (!parsed) {
            type_error_ = TaskStoreError::database(fmt::format("column {} ({}) does not hold JSON: {}", column,
                                                               row_.column_name(column), parsed.error()));
        } else {
            out = std::move(*parsed);
        }
    }

    const sqlite::Statement& row_;
    int next_ = 0;
    std::optional<TaskStoreError> type_error_;
    std::optional<TaskStoreError> value_error_;
};

}  // namespace detail

// The statement's current row as an R, from column 0 on.
template <class R>
StoreResult<R> read_row(const sqlite::Statement& row) {
    detail::ColumnReader reader(row);
    R record{};
    if constexpr (kIsColumn<R>) {
        reader.read(record);
    } else {
        std::apply([&](const auto&... field) { (reader.read(record.*detail::member_of(field)), ...); },
                   RowFields<R>::fields());
    }
    if (auto failure = reader.failure()) return std::unexpected(std::move(*failure));
    return record;
}

// Steps the statement once: the row it reaches, or none when it is done.
template <class R>
StoreResult<std::optional<R>> next_row(sqlite::Statement& stmt) {
    auto stepped = stmt.step();
    if (!stepped) return from_sqlite(stepped);
    if (!*stepped) return std::nullopt;
    auto record = read_row<R>(stmt);
    if (!record) return std::unexpected(std::move(record.error()));
    return std::move(*record);
}

// Steps the statement to its end; the first row that fails to read stops it.
template <class R>
StoreResult<std::vector<R>> all_rows(sqlite::Statement& stmt) {
    std::vector<R> records;
    for (;;) {
        auto record = next_row<R>(stmt);
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return records;
        records.push_back(std::move(**record));
    }
}

// The connection's cached statement for `sql` with the arguments bound to ?1, ?2, …
template <class... Args>
StoreResult<sqlite::Statement> query(sqlite::Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = connection.cached(sql);
    if (!stmt) return from_sqlite(stmt);
    stmt->bind_all(args...);
    return std::move(*stmt);
}

// The first row of the query, or none.
template <class R, class... Args>
StoreResult<std::optional<R>> optional_row(sqlite::Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = query(connection, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return next_row<R>(*stmt);
}

// The first row of a query that always gives one (`SELECT EXISTS(…)`, `SELECT count(*) …`); no row
// is a Database error "Query returned no rows".
template <class R, class... Args>
StoreResult<R> one_row(sqlite::Connection& connection, std::string_view sql, const Args&... args) {
    auto record = optional_row<R>(connection, sql, args...);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::unexpected(TaskStoreError::database("Query returned no rows"));
    return std::move(**record);
}

// Every row of the query, in its order.
template <class R, class... Args>
StoreResult<std::vector<R>> all_rows(sqlite::Connection& connection, std::string_view sql, const Args&... args) {
    auto stmt = query(connection, sql, args...);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return all_rows<R>(*stmt);
}

// The same three reads as one read of the store, on a read connection.
template <class R, class... Args>
StoreResult<std::optional<R>> optional_row(const TaskStore& store, std::string_view sql,
                                           const Args&... args) {
    return store.read([&](sqlite::Connection& c) { return optional_row<R>(c, sql, args...); });
}

template <class R, class... Args>
StoreResult<R> one_row(const TaskStore& store, std::string_view sql, const Args&... args) {
    return store.read([&](sqlite::Connection& c) { return one_row<R>(c, sql, args...); });
}

template <class R, class... Args>
StoreResult<std::vector<R>> all_rows(const TaskStore& store, std::string_view sql, const Args&... args) {
    return store.read([&](sqlite::Connection& c) { return all_rows<R>(c, sql, args...); });
}

}  // namespace nuvra::row_mapping
