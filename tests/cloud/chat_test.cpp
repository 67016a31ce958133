#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "support/fake_clock.hpp"

namespace nuvra {
namespace {

using test::FakeReply;
using Kind = CloudClientError::Kind;
using Json = nlohmann::json;
using std::chrono::milliseconds;
using ms = std::vector<milliseconds>;

constexpr std::string_view kChat = "/api/cloud/model-call/chat";

class Chat : public test::CloudTest {
  protected:
    void SetUp() override {
        CloudTest::SetUp();
        sign_in("tok-1");
    }

    void queue(std::initializer_list<FakeReply> replies) {
        for (const FakeReply& reply : replies) server.enqueue("POST", std::string(kChat), reply);
    }

    static CloudModelRequest request(std::optional<std::string> task_id = "task-7") {
        CloudModelRequest r;
        r.model = "gemini-3.8-flash";
        r.prompt = "写一段商品文案";
        r.task_id = std::move(task_id);
        r.extra_payload = Json{{"temperature", 0}};
        return r;
    }

    test::FakeClock clock;
};

TEST_F(Chat, ResendsGatewayFailuresWithTheSameBodyAndKey) {
    client->set_billing_scope(CloudBillingScope{"team", "t-1", "Team"});
    queue({FakeReply::json(503, Json::object()), FakeReply::json(503, Json::object()),
           FakeReply::json(503, Json::object()), FakeReply::json(200, {{"output_text", "好"}})});

    auto got = client->chat(request());
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, Json({{"output_text", "好"}}));
    EXPECT_EQ(clock.sleeps(), (ms{milliseconds(2000), milliseconds(4000), milliseconds(8000)}));

    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& attempt : sent) {
        EXPECT_EQ(attempt.body,
                  R"({"extra_payload":{"temperature":0},"messages":null,"model":"gemini-3.8-flash","prompt":"写一段商品文案","source":"assistant","task_id":"task-7"})");
        EXPECT_EQ(attempt.header("Idempotency-Key"), "task-7");
        EXPECT_EQ(attempt.header("Authorization"), "Bearer tok-1");
        EXPECT_EQ(attempt.header("X-Nuvra-Billing-Scope"), "team");
        EXPECT_EQ(attempt.header("X-Nuvra-Team-Id"), "t-1");
    }
    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), 8u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string event = i % 2 == 0 ? "send" : "response";
        EXPECT_TRUE(lines[i].ends_with(" event=" + event + " path=/cloud/model-call/chat task_id=task-7")) << lines[i];
    }
}

TEST_F(Chat, UnreachableServiceGivesUpAfterSixCountedFailures) {
    std::string dead_origin;
    {
        test::FakeHttpsServer gone;
        dead_origin = gone.origin();
    }
    auto dead = CloudClient::create(credentials, CloudEndpoint{dead_origin, test::FakeHttpsServer::ca_file()});
    ASSERT_TRUE(dead);
    auto got = (*dead)->chat(request());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), Kind::Offline);
    EXPECT_EQ(clock.sleeps(), (ms{milliseconds(2000), milliseconds(4000), milliseconds(8000), milliseconds(16000),
                                  milliseconds(16000)}));
    // Nothing arrived, so only "send" lines.
    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& line : lines) EXPECT_NE(line.find(" event=send "), std::string::npos);
}

TEST_F(Chat, UpstreamCodeWordsEndTheLoopAtOnce) {
    struct Case {
        FakeReply reply;
        std::size_t requests;  // a second, successful reply is queued behind each
        std::string_view name;
    };
    const Case cases[] = {
        {FakeReply::json(502, {{"code", "model_call_failed"}, {"detail", {{"retryable", false}, {"message", "m"}}}}), 1,
         "model_call_failed, not retryable"},
        {FakeReply::json(504, {{"message", "UPSTREAM_EMPTY_RESPONSE: nothing came back"}}), 1, "word then colon"},
        {FakeReply::json(502, {{"message", "[UPSTREAM_STREAM_FAILED] cut"}}), 1, "word in brackets"},
        {FakeReply::json(504, {{"message", "UPSTREAM_EMPTY_RESPONSE2 joined"}}), 2, "word with a digit joined"},
        {FakeReply::json(504, {{"message", "UPSTREAM_INVALID_RESULT_X"}}), 2, "word with more letters joined"},
        {FakeReply::json(503, {{"message", "UPSTREAM_EMPTY_RESPONSE"}}), 2, "503 always resends"},
    };
    for (const Case& c : cases) {
        server.enqueue("POST", std::string(kChat), c.reply);
        server.enqueue("POST", std::string(kChat), FakeReply::json(200, {{"text", "ok"}}));
        const std::size_t before = server.request_count();
        auto got = client->chat(request());
        EXPECT_EQ(server.request_count() - before, c.requests) << c.name;
        EXPECT_EQ(got.has_value(), c.requests == 2) << c.name;
        if (c.requests == 1) {
            // Drain the unused success reply.
            ASSERT_TRUE(client->chat(request())) << c.name;
        }
    }
    server.enqueue("POST", std::string(kChat),
                   FakeReply::json(502, {{"code", "model_call_failed"}, {"detail", {{"retryable", false}, {"message", "m"}}}}));
    EXPECT_EQ(client->chat(request()).error(), CloudClientError::api(502, "[model_call_failed] m"));
}

TEST_F(Chat, DefiniteRefusalsAnswerAtOnce) {
    queue({FakeReply::json(429, Json::object())});
    EXPECT_EQ(client->chat(request()).error(), CloudClientError::api(429, "上游模型当前并发繁忙，请稍后重试。"));
    queue({FakeReply::json(401, Json::object())});
    EXPECT_EQ(client->chat(request()).error(), CloudClientError::auth_expired());
    queue({FakeReply::text(404, "nope")});
    EXPECT_EQ(client->chat(request()).error(), CloudClientError::api(404, "HTTP 404：nope"));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Chat, InterruptedRepliesAreResentWithoutCounting) {
    // Seven unreadable replies would exhaust a counted limit of six; they do not count.
    for (int i = 0; i < 4; ++i) queue({FakeReply::text(200, "{\"output_text\": \"半"), FakeReply::text(502, "<html>")});
    queue({FakeReply::json(200, {{"output_text", "done"}})});
    auto got = client->chat(request());
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(server.request_count(), 9u);
    EXPECT_EQ(clock.sleeps(), ms(8, milliseconds(2500)));
}

TEST_F(Chat, BudgetEndsTheLoop) {
    // The first attempt takes 1199 s of the 1200 s budget: the wait is cut to the last second, and the
    // next pass answers the budget message without sending.
    server.set_handler("POST", std::string(kChat), [this](const test::ReceivedRequest&) {
        clock.advance(std::chrono::seconds(1199));
        return FakeReply::json(503, Json::object());
    });
    auto got = client->chat(request());
    EXPECT_EQ(got.error(), CloudClientError::api(504, "请求恢复等待已超时；未创建新任务，请稍后核对原任务结果。"));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(clock.sleeps(), ms{milliseconds(1000)});
}

TEST_F(Chat, BudgetSpentDuringAnAttemptAnswersThatFailure) {
    server.set_handler("POST", std::string(kChat), [this](const test::ReceivedRequest&) {
        clock.advance(std::chrono::seconds(1200));
        return FakeReply::text(200, "{");
    });
    auto got = client->chat(request());
    EXPECT_EQ(got.error().kind(), Kind::ResponseInterrupted);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Chat, CallWithoutTaskIdKeepsOneFreshKeyForItsAttempts) {
    queue({FakeReply::json(503, Json::object()), FakeReply::json(200, Json::object()),
           FakeReply::json(200, Json::object())});
    ASSERT_TRUE(client->chat(request(std::nullopt)));
    ASSERT_TRUE(client->chat(request("   ")));
    const auto sent = server.requests();
    ASSERT_EQ(sent.size(), 3u);
    const auto first_key = sent[0].header("Idempotency-Key").value_or("");
    EXPECT_GE(first_key.size(), 32u);
    EXPECT_EQ(sent[1].header("Idempotency-Key"), first_key);
    EXPECT_NE(sent[2].header("Idempotency-Key").value_or(""), first_key);
    EXPECT_NE(sent[0].body.find(R"("task_id":null)"), std::string::npos);
    EXPECT_NE(sent[2].body.find(R"("task_id":"   ")"), std::string::npos);
    EXPECT_TRUE(trace_lines().at(0).ends_with(" task_id=")) << trace_lines().at(0);
}

TEST_F(Chat, InputChecksAndMissingSession) {
    CloudModelRequest blank = request();
    blank.prompt = " \n ";
    EXPECT_EQ(client->chat(blank).error().display(), "invalid cloud request: prompt or messages are required");
    blank.messages = std::vector<Json>{};
    EXPECT_EQ(client->chat(blank).error().kind(), Kind::InvalidArgument);
    EXPECT_EQ(server.request_count(), 0u);

    blank.messages = std::vector<Json>{{{"role", "user"}, {"content", "hi"}}};
    queue({FakeReply::json(200, Json::object())});
    ASSERT_TRUE(client->chat(blank));
    EXPECT_NE(server.requests().at(0).body.find(R"("prompt":" \n ")"), std::string::npos);

    ASSERT_TRUE(client->logout());
    const std::size_t lines = trace_lines().size();
    EXPECT_EQ(client->chat(request()).error(), CloudClientError::not_logged_in());
    EXPECT_EQ(trace_lines().size(), lines);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(CloudModelRequestRecord, ReadsTheCommandForm) {
    auto read = json_record::from_value<CloudModelRequest>(
        Json{{"prompt", "p"}, {"taskId", "t"}, {"messages", nullptr}, {"other", 1}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->task_id, "t");
    EXPECT_FALSE(read->messages);
    EXPECT_FALSE(json_record::from_value<CloudModelRequest>(Json{{"model", "m"}}));
    EXPECT_FALSE(json_record::from_value<CloudModelRequest>(Json{{"prompt", 5}}));
}

}  // namespace
}  // namespace nuvra
