#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "store/canvas_job_rows.hpp"
#include "store/store_fixture.hpp"

namespace nuvra::test {
namespace {

using namespace std::chrono_literals;
using json_record::Json;

class CanvasJobRowsTest : public StoreTest {
protected:
    static CanvasJobLink link(std::string local, std::string job, std::string status = "queued",
                              std::int64_t at = 1'000) {
        return CanvasJobLink{local, "client-" + local, std::move(job), "poster", std::move(status), 1,
                             Json{{"prompt", "a cat"}, {"size", "1024"}}, std::nullopt, at, at};
    }

    std::vector<std::string> recoverable_ids() {
        std::vector<std::string> ids;
        auto links = canvas_job_rows::recoverable_canvas_job_links(*store);
        EXPECT_TRUE(links) << links.error().display();
        for (const CanvasJobLink& l : links.value_or(std::vector<CanvasJobLink>{})) ids.push_back(l.local_task_id);
        return ids;
    }
};

TEST_F(CanvasJobRowsTest, ASavedLinkReadsBackAndALaterSaveRepointsIt) {
    EXPECT_EQ(canvas_job_rows::canvas_job_link(*store, "task-1").value(), std::nullopt);
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    EXPECT_EQ(value("SELECT input_json FROM canvas_job_links"), R"({"prompt":"a cat","size":"1024"})");
    ASSERT_TRUE(canvas_job_rows::update_canvas_job_link(*store, "job-1", Json{{"status", "failed"}},
                                                        Json{{"error", "x"}}));

    CanvasJobLink retry = link("task-1", "job-2", "running", 5'000);
    retry.client_task_id = "client-other";
    retry.intent = "video";
    retry.attempt = 2;
    retry.input = Json{{"prompt", "a dog"}};
    retry.result = Json{{"ignored", true}};
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, retry));

    const CanvasJobLink expected{"task-1", "client-task-1", "job-2", "poster", "running", 2,
                                 Json{{"prompt", "a dog"}}, Json{{"error", "x"}}, 1'000, 5'000};
    EXPECT_EQ(canvas_job_rows::canvas_job_link(*store, "task-1").value(), expected);
}

TEST_F(CanvasJobRowsTest, ARepointedLinkWithoutResultKeepsItNull) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-2", "queued", 2'000)));
    EXPECT_EQ(rows("SELECT job_id, result_json, created_at_ms FROM canvas_job_links"),
              (Rows{{"job-2", "NULL", "1000"}}));
}

TEST_F(CanvasJobRowsTest, AnotherTasksClientOrJobIdIsAUniqueViolation) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    CanvasJobLink same_job = link("task-2", "job-1");
    CanvasJobLink same_client = link("task-2", "job-2");
    same_client.client_task_id = "client-task-1";
    for (const CanvasJobLink& l : {same_job, same_client}) {
        auto saved = canvas_job_rows::save_canvas_job_link(*store, l);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), TaskStoreError::Kind::Database);
    }
}

TEST_F(CanvasJobRowsTest, AnUpdateTakesStatusAndAttemptOnlyInTheirExpectedShapes) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    struct Case {
        Json job;
        std::string status;
        std::string attempt;
    };
    const std::vector<Case> cases{
        {Json{{"status", "running"}, {"attempt", 3}}, "running", "3"},
        {Json{{"status", "retrying"}, {"attempt", "4"}}, "retrying", "3"},
        {Json{{"status", "retrying"}, {"attempt", -1}}, "retrying", "3"},
        {Json{{"status", "retrying"}, {"attempt", 2.5}}, "retrying", "3"},
        {Json{{"status", "retrying"}, {"attempt", 4'294'967'296ULL}}, "retrying", "3"},
        {Json{{"status", "retrying"}, {"attempt", 0}}, "retrying", "0"},
        {Json{{"status", 7}}, "unknown", "0"},
        {Json{{"attempt", 5}}, "unknown", "5"},
        {Json::array({"running"}), "unknown", "5"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(canvas_job_rows::update_canvas_job_link(*store, "job-1", c.job, std::nullopt))
            << c.job.dump();
        EXPECT_EQ(rows("SELECT status, attempt FROM canvas_job_links"), (Rows{{c.status, c.attempt}})) << c.job.dump();
    }
    EXPECT_TRUE(recoverable_ids().empty());
}

TEST_F(CanvasJobRowsTest, AnUpdateKeepsAnEarlierResultUnlessItBringsOne) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    clock.advance(3ms);
    ASSERT_TRUE(canvas_job_rows::update_canvas_job_link(*store, "job-1", Json{{"status", "succeeded"}},
                                                        Json{{"url", "a"}}));
    EXPECT_EQ(rows("SELECT result_json, updated_at_ms FROM canvas_job_links"),
              (Rows{{R"({"url":"a"})", std::to_string(clock.now_ms())}}));
    ASSERT_TRUE(canvas_job_rows::update_canvas_job_link(*store, "job-1", Json{{"status", "succeeded"}},
                                                        std::nullopt));
    EXPECT_EQ(value("SELECT result_json FROM canvas_job_links"), R"({"url":"a"})");
    ASSERT_TRUE(canvas_job_rows::update_canvas_job_link(*store, "job-1", Json{{"status", "succeeded"}},
                                                        Json{{"url", "b"}}));
    EXPECT_EQ(value("SELECT result_json FROM canvas_job_links"), R"({"url":"b"})");
}

TEST_F(CanvasJobRowsTest, AnUpdateForAJobWithoutLinkIsNotFound) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-2")));
    auto updated =
        canvas_job_rows::update_canvas_job_link(*store, "job-1", Json{{"status", "running"}}, std::nullopt);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().display(), "canvas job not found: job-1");
    EXPECT_EQ(value("SELECT status FROM canvas_job_links"), "queued");
}

TEST_F(CanvasJobRowsTest, RecoverableLinksAreInFlightOnesLeastRecentlyUpdatedFirst) {
    const std::vector<CanvasJobLink> links{
        link("t-c", "j-1", "running", 200),   link("t-a", "j-2", "pending", 200), link("t-b", "j-3", "queued", 100),
        link("t-d", "j-4", "retrying", 300),  link("t-e", "j-5", "cancelling", 400),
        link("t-f", "j-6", "succeeded", 50),  link("t-g", "j-7", "Running", 50),  link("t-h", "j-8", "unknown", 50),
    };
    for (const CanvasJobLink& l : links) ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, l));
    EXPECT_EQ(recoverable_ids(), (std::vector<std::string>{"t-b", "t-a", "t-c", "t-d", "t-e"}));
}

TEST_F(CanvasJobRowsTest, StoredLinkTextThatIsNotJsonFailsTheRead) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_job_link(*store, link("task-1", "job-1")));
    for (const auto& [sql, column] : std::vector<std::pair<std::string, std::string>>{
             {"UPDATE canvas_job_links SET result_json = 'nope'", "column 7 (result_json)"},
             {"UPDATE canvas_job_links SET input_json = '{'", "column 6 (input_json)"}}) {
        ASSERT_TRUE(exec(sql));
        for (auto read : {canvas_job_rows::canvas_job_link(*store, "task-1").error(),
                          canvas_job_rows::recoverable_canvas_job_links(*store).error()}) {
            EXPECT_EQ(read.kind(), TaskStoreError::Kind::Database);
            EXPECT_NE(read.display().find(column), std::string::npos) << read.display();
        }
    }
}

TEST_F(CanvasJobRowsTest, TheCapabilityDocumentIsOneRowThatEachSaveReplaces) {
    EXPECT_EQ(canvas_job_rows::canvas_capability_cache(*store).value(), std::nullopt);
    ASSERT_TRUE(canvas_job_rows::save_canvas_capability_cache(*store, "\"v1-tag\"",
                                                              Json{{"models", Json::array({"a"})}}));
    const std::int64_t first = clock.now_ms();
    EXPECT_EQ(canvas_job_rows::canvas_capability_cache(*store).value(),
              (CanvasCapabilityCache{"\"v1-tag\"", Json{{"models", Json::array({"a"})}}, first}));

    clock.advance(10ms);
    ASSERT_TRUE(
        canvas_job_rows::save_canvas_capability_cache(*store, std::nullopt, Json{{"models", Json::array()}}));
    EXPECT_EQ(rows("SELECT cache_key, etag, payload_json, fetched_at_ms FROM canvas_capability_cache"),
              (Rows{{"v1", "NULL", R"({"models":[]})", std::to_string(clock.now_ms())}}));
}

TEST_F(CanvasJobRowsTest, ACorruptCapabilityDocumentReadsAsNull) {
    ASSERT_TRUE(canvas_job_rows::save_canvas_capability_cache(*store, "tag", Json::object()));
    ASSERT_TRUE(exec("UPDATE canvas_capability_cache SET payload_json = 'not json'"));
    auto cached = canvas_job_rows::canvas_capability_cache(*store).value();
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->payload.is_null());
    EXPECT_EQ(cached->etag, "tag");
}

TEST_F(CanvasJobRowsTest, JsonThatWouldNotReadBackIsRefusedBeforeTheWrite) {
    const Json not_utf8 = Json{{"name", std::string("\xFF")}};
    CanvasJobLink bad = link("task-1", "job-1");
    bad.input = not_utf8;
    auto saved = canvas_job_rows::save_canvas_job_link(*store, bad);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), TaskStoreError::Kind::InvalidTask);
    EXPECT_FALSE(canvas_job_rows::save_canvas_capability_cache(*store, std::nullopt, not_utf8));
    EXPECT_EQ(value("SELECT (SELECT count(*) FROM canvas_job_links) + (SELECT count(*) FROM canvas_capability_cache)"),
              "0");
}

}  // namespace
}  // namespace nuvra::test
