#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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

// Runs `action` once, the moment a statement whose SQL (with its values filled in) contains `needle` has
// finished on one of the store's connections: another store call put exactly between two statements of
// an operation. On a read connection the action runs there and then, before the operation goes on. On
// the writer's own connection a store call would wait for the very job it runs in, so the action starts
// on a thread of its own, and its writes queue behind that job; finish() waits for it.
class StatementHook {
public:
    StatementHook(const TaskStore& store, std::string needle, std::function<void()> action)
        : store_(store), needle_(std::move(needle)), action_(std::move(action)) {
        install(this);
    }
    ~StatementHook() {
        finish();
        install(nullptr);
    }
    StatementHook(const StatementHook&) = delete;
    StatementHook& operator=(const StatementHook&) = delete;

    bool fired() const { return fired_.load(); }
    void finish() {
        if (on_thread_.joinable()) on_thread_.join();
    }

private:
    // Sets (or clears) the trace on the writer's connection and on every read connection, each held while
    // it changes: the reads nest on threads of their own until the whole pool is borrowed.
    void install(StatementHook* hook) {
        auto installed = store_.write([&](sqlite::Connection& c) -> StoreResult<void> {
            writer_ = c.handle();
            trace(c, hook);
            return {};
        });
        ASSERT_TRUE(installed) << installed.error().display();
        install_on_readers(hook, TaskStore::kReadConnections);
    }
    void install_on_readers(StatementHook* hook, std::size_t left) {
        auto installed = store_.read([&](sqlite::Connection& c) -> StoreResult<void> {
            trace(c, hook);
            if (left > 1) std::thread([&] { install_on_readers(hook, left - 1); }).join();
            return {};
        });
        ASSERT_TRUE(installed) << installed.error().display();
    }
    static void trace(sqlite::Connection& c, StatementHook* hook) {
        sqlite3_trace_v2(c.handle(), hook ? SQLITE_TRACE_PROFILE : 0, hook ? &StatementHook::on_statement : nullptr,
                         hook);
    }
    static int on_statement(unsigned, void* context, void* statement, void*) {
        auto* hook = static_cast<StatementHook*>(context);
        auto* stmt = static_cast<sqlite3_stmt*>(statement);
        char* sql = sqlite3_expanded_sql(stmt);
        const bool matches = sql != nullptr && std::string_view(sql).find(hook->needle_) != std::string_view::npos;
        sqlite3_free(sql);
        if (!matches || hook->fired_.exchange(true)) return 0;
        if (sqlite3_db_handle(stmt) == hook->writer_) {
            hook->on_thread_ = std::thread(hook->action_);
        } else {
            hook->action_();
        }
        return 0;
    }

    const TaskStore& store_;
    std::string needle_;
    std::function<void()> action_;
    sqlite3* writer_ = nullptr;
    std::atomic<bool> fired_{false};
    std::thread on_thread_;
};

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
