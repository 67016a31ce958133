#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "store/row_mapping.hpp"
#include "store/task_engine.hpp"

namespace nuvra::test {
namespace {

struct Row {
    std::string id;
    TaskStatus status = TaskStatus::Queued;
    std::uint8_t progress = 0;
    std::optional<std::string> note;

    bool operator==(const Row&) const = default;

    static constexpr auto row_fields() { return std::tuple{&Row::id, &Row::status, &Row::progress, &Row::note}; }
};

class RowMappingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = sqlite::Connection::open(":memory:");
        ASSERT_TRUE(opened) << opened.error().message;
        connection.emplace(std::move(*opened));
    }

    // The error text of reading the single row `sql` gives as a Row.
    std::string row_error(const std::string& sql) {
        auto read = row_mapping::one_row<Row>(*connection, sql);
        return read ? "no error" : read.error().display();
    }

    std::optional<sqlite::Connection> connection;
};

TEST_F(RowMappingTest, ReadsColumnsInOrderIntoTheRecord) {
    auto rows = row_mapping::all_rows<Row>(*connection,
                                           "SELECT 'a', 'running', 40, NULL UNION ALL SELECT 'b', 'failed', 7, 'n' "
                                           "ORDER BY 1");
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, (std::vector<Row>{{"a", TaskStatus::Running, 40, std::nullopt}, {"b", TaskStatus::Failed, 7, "n"}}));

    // A record without a row list is read by its JSON field list; a plain type is one column.
    auto summary = row_mapping::one_row<TaskToolSummary>(*connection, "SELECT 't', 's', 'completed'");
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (TaskToolSummary{"t", "s", "completed"}));
    auto flag = row_mapping::one_row<bool>(*connection, "SELECT ?1 = 'x'", "x");
    ASSERT_TRUE(flag);
    EXPECT_TRUE(*flag);
}

TEST_F(RowMappingTest, ABadRowGivesTheErrorOfItsFirstWrongColumn) {
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT 1, 'queued', 0, NULL AS note", "database error: column 0 (1) has type INTEGER, expected TEXT"},
        {"SELECT 'a', 'queued', 'x' AS progress, 5 AS note",
         "database error: column 2 (progress) has type TEXT, expected INTEGER"},
        {"SELECT 'a', 'queued', 300 AS progress, NULL", "database error: column 2 (progress) holds 300, out of range"},
        {"SELECT 'a', 'queued', 0, 5 AS note", "database error: column 3 (note) has type INTEGER, expected TEXT"},
        {"SELECT 'a', NULL AS status, 0, NULL", "database error: column 1 (status) has type NULL, expected TEXT"},
        {"SELECT 'a', 'done', 0, NULL", "invalid stored status: done"},
        // An unknown status counts only once every column has the right type.
        {"SELECT 'a', 'done', 'x' AS progress, NULL",
         "database error: column 2 (progress) has type TEXT, expected INTEGER"},
    };
    for (const auto& [sql, error] : cases) EXPECT_EQ(row_error(sql), error) << sql;

    auto status = row_mapping::one_row<TaskStatus>(*connection, "SELECT 'Queued'");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), TaskStoreError::Kind::InvalidStoredStatus);
    EXPECT_EQ(status.error().message(), "Queued");
}

struct Document {
    json_record::Json body;
    std::optional<json_record::Json> extra;
    std::int64_t at = 0;

    static constexpr auto row_fields() { return std::tuple{&Document::body, &Document::extra, &Document::at}; }
};

TEST_F(RowMappingTest, JsonColumnsAreReadFromTheirTextAndFailAtTheColumn) {
    auto read = row_mapping::one_row<Document>(*connection, R"(SELECT '{"a":[1]}', NULL, 3)");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->body, (json_record::Json{{"a", {1}}}));
    EXPECT_EQ(read->extra, std::nullopt);
    read = row_mapping::one_row<Document>(*connection, "SELECT 'null', '2', 3");
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_TRUE(read->body.is_null());
    EXPECT_EQ(read->extra, json_record::Json(2));

    // Text that does not parse comes ahead of a wrong column after it, not ahead of one before it.
    const std::pair<std::string, std::string> cases[] = {
        {"SELECT '{' AS body, NULL, 'late' AS at", "database error: column 0 (body) does not hold JSON: "},
        {"SELECT '{}', 'nope' AS extra, 3", "database error: column 1 (extra) does not hold JSON: "},
        {"SELECT 5 AS body, 'nope' AS extra, 3", "database error: column 0 (body) has type INTEGER, expected TEXT"},
        {"SELECT '{}', 'nope' AS extra, 'late' AS at", "database error: column 1 (extra) does not hold JSON: "},
    };
    for (const auto& [sql, prefix] : cases) {
        auto failed = row_mapping::one_row<Document>(*connection, sql);
        ASSERT_FALSE(failed) << sql;
        EXPECT_EQ(failed.error().kind(), TaskStoreError::Kind::Database);
        EXPECT_TRUE(failed.error().display().starts_with(prefix)) << failed.error().display();
    }
}

TEST_F(RowMappingTest, QueriesWithoutRows) {
    constexpr std::string_view kNone = "SELECT 'a', 'queued', 0, NULL WHERE ?1 = 0";
    auto none = row_mapping::optional_row<Row>(*connection, kNone, 1);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    auto all = row_mapping::all_rows<Row>(*connection, kNone, 1);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(row_error("SELECT 'a', 'queued', 0, NULL WHERE 0"), "database error: Query returned no rows");

    // The same cached statement serves the next call with its own arguments.
    auto found = row_mapping::optional_row<Row>(*connection, kNone, 0);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "a");

    auto failed = row_mapping::optional_row<Row>(*connection, "SELECT * FROM missing_table");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "database error: no such table: missing_table");
}

}  // namespace
}  // namespace nuvra::test
