// The four gated cloud tool commands of the real program (headless host, in-memory credentials) against
// the local cloud stand-in.

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;

using test::HeadlessProgram;

Json tool_args(const std::string& user_id, const std::string& step, const Json& request) {
    return {{"userId", user_id}, {"expertId", "legal"}, {"taskId", "legal-work-1"}, {"stepId", step},
            {"request", request}};
}

TEST(CloudToolsProcess, FourToolsAnswerThroughTheHeadlessHost) {
    test::TempDir home;
    test::LocalCloud cloud;
    HeadlessProgram program(home.path(), cloud.origin());

    const Json login{{"email", "seller@example.com"},
                     {"password", "correct horse"},
                     {"name", nullptr},
                     {"agreementAccepted", true},
                     {"agreementVersion", "2026-08-v2"}};
    const Json registered = program.call("cloud_register", {{"request", login}});
    ASSERT_EQ(registered["ok"], true) << registered.dump();
    const std::string user_id = registered["value"]["user"]["id"].get<std::string>();
    // Seeds the legal expert's default grants: chat, knowledge search and candidates, web search.
    ASSERT_EQ(program.call("get_granted_tools", {{"expertId", "legal"}})["ok"], true);

    Json chat_args = tool_args(user_id, "legal-work-1-chat", {{"prompt", "合同违约怎么办"}, {"taskId", "legal-chat-1"}});
    chat_args["memoryEnabled"] = false;
    const Json chat = program.call("run_cloud_chat", chat_args);
    ASSERT_EQ(chat["ok"], true) << chat.dump();
    EXPECT_EQ(chat["value"]["served_by"], "nuvra_local_cloud");
    EXPECT_NE(chat["value"]["output_text"].get<std::string>().find("合同违约怎么办"), std::string::npos);

    chat_args["userId"] = "someone-else";
    EXPECT_EQ(program.call("run_cloud_chat", chat_args),
              Json({{"ok", false}, {"error", "登录账户已变化，本次任务已停止，未调用模型。"}}));

    const Json search = program.call(
        "search_knowledge",
        tool_args(user_id, "legal-work-1-kb", {{"query", " 违约金 "}, {"category", "legal"}, {"topK", 2}}));
    ASSERT_EQ(search["ok"], true) << search.dump();
    // The service's shape, which the page reads: hits with their content and citation.
    const Json& results = search["value"]["results"];
    ASSERT_EQ(results.size(), 2u) << search.dump();
    for (const Json& hit : results) {
        EXPECT_TRUE(hit["content"].get<std::string>().ends_with("检索词：违约金")) << hit.dump();  // sent trimmed
        for (const char* key : {"title", "publisher", "version", "source_url"})
            EXPECT_TRUE(hit["citation"][key].is_string()) << key << " " << hit.dump();
    }
    EXPECT_EQ(search["value"]["rerank_fallback"], false);

    const Json stored = program.call(
        "store_knowledge_candidates",
        tool_args(user_id, "legal-work-1-kc",
                  {{"query", "违约金"},
                   {"category", "legal"},
                   {"sources", {{{"title", "民法典"}, {"url", "https://law.example/585"}, {"summary", "第五百八十五条"}}}}}));
    ASSERT_EQ(stored["ok"], true) << stored.dump();
    EXPECT_EQ(stored["value"]["accepted"], 1);
    EXPECT_EQ(stored["value"]["status"], "pending_review");

    // The same search in the same step is replayed by its key; another query is a new search.
    const Json web_args = tool_args(user_id, "legal-work-1-web", {{"query", "违约金 上限"}, {"topK", 3}, {"recency", nullptr}});
    const Json web = program.call("search_web_mcp", web_args);
    ASSERT_EQ(web["ok"], true) << web.dump();
    EXPECT_EQ(web["value"]["results"].size(), 3u);
    EXPECT_EQ(program.call("search_web_mcp", web_args), web);
    Json other = web_args;
    other["request"]["query"] = "定金 罚则";
    const Json other_web = program.call("search_web_mcp", other);
    ASSERT_EQ(other_web["ok"], true) << other_web.dump();
    EXPECT_EQ(other_web["value"]["query"], "定金 罚则");

    std::vector<std::string> keys;
    for (const Json& request : cloud.requests()) {
        if (request["path"] != "/api/mcp") continue;
        keys.push_back(Json::parse(request["body"].get<std::string>())["id"].get<std::string>());
    }
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0], keys[1]);
    EXPECT_NE(keys[0], keys[2]);
}

}  // namespace
}  // namespace nuvra
