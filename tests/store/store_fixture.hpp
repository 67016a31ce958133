#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite.hpp"
#include "store/task_engine.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

using Rows = std::vector<std::vector<std::string>>;

// Every column of every remaining row as text: integers in decimal, NULL as "NULL".
inline sqlite::Result<Rows> collect_rows(sqlite::Statement& stmt) {
    Rows rows;
    for (;;) {
        auto row = stmt.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        std::vector<std::string> values;
        for (int column = 0; column < stmt.column_count(); ++column) {
            switch (stmt.column_type(column)) {
                case sqlite::ColumnType::Integer: values.push_back(std::to_string(*stmt.get<std::int64_t>(column))); break;
                case sqlite::ColumnType::Text: values.push_back(*stmt.get<std::string>(column)); break;
                case sqlite::ColumnType::Null: values.emplace_back("NULL"); break;
                default: values.emplace_back("?"); break;
            }
        }
        rows.push_back(std::move(values));
    }
}

// A store opened on a fresh file under a temporary directory, with a fake clock.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { reopen(); }

    std::filesystem::path database_path() const { return dir_.path() / "data" / "nuvra.db"; }

    void reopen() {
        store.reset();
        auto opened = TaskStore::open(database_path());
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::move(*opened);
    }

    // Runs constant SQL with bound arguments as one write job (to arrange rows for a test).
    template <class... Args>
    StoreResult<void> exec(std::string_view sql, const Args&... args) {
        return store->write([&](sqlite::Connection& c) -> StoreResult<void> {
            auto done = c.run(sql, args...);
            if (!done) return std::unexpected(TaskStoreError(done.error()));
            return {};
        });
    }

    template <class... Args>
    Rows rows(std::string_view sql, const Args&... args) {
        auto result = store->read([&](sqlite::Connection& c) -> StoreResult<Rows> {
            auto stmt = c.prepare(sql);
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            stmt->bind_all(args...);
            auto collected = collect_rows(*stmt);
            if (!collected) return std::unexpected(TaskStoreError(collected.error()));
            return std::move(*collected);
        });
        EXPECT_TRUE(result) << result.error().display();
        return result ? *result : Rows{};
    }

    // The single value of a one-row, one-column query, as text.
    template <class... Args>
    std::string value(std::string_view sql, const Args&... args) {
        const Rows found = rows(sql, args...);
        if (found.size() != 1 || found[0].size() != 1) {
            ADD_FAILURE() << "expected one value from: " << sql;
            return {};
        }
        return found[0][0];
    }

    FakeClock clock;
    TempDir dir_;
    std::shared_ptr<TaskStore> store;
};

}  // namespace nuvra::test
