#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "experience/experience.hpp"

namespace nuvra {
namespace {

ExperienceDraft draft() {
    return ExperienceDraft{"退款纠纷", "买家要求退款", "保住店铺评分", {"核对订单", "协商补偿"}, "小件商品",
                           "淘宝",     std::nullopt,   std::nullopt,   {"售后"}};
}

std::string error_of(const StoreResult<void>& result) { return result ? "(valid)" : result.error().display(); }

TEST(ExperienceDraftTest, ValidationCountsCharactersInFieldOrder) {
    EXPECT_EQ(error_of(experience::validate_draft(draft())), "(valid)");
    struct Case {
        void (*change)(ExperienceDraft&);
        const char* error;
    };
    const std::vector<Case> cases{
        {[](ExperienceDraft& d) { d.scenario = std::string(161, 'a'); d.goal_summary.clear(); },
         "invalid task: experience scenario must contain 1 to 160 characters"},
        {[](ExperienceDraft& d) { d.scenario.clear(); }, "invalid task: experience scenario must contain 1 to 160 characters"},
        {[](ExperienceDraft& d) { d.problem_summary.clear(); },
         "invalid task: experience problemSummary must contain 1 to 1200 characters"},
        {[](ExperienceDraft& d) { d.goal_summary = std::string(601, 'g'); },
         "invalid task: experience goalSummary must contain 1 to 600 characters"},
        {[](ExperienceDraft& d) { d.applicability.clear(); d.method_steps.clear(); },
         "invalid task: experience applicability must contain 1 to 800 characters"},
        {[](ExperienceDraft& d) { d.method_steps.clear(); }, "invalid task: experience methodSteps must contain 1 to 20 items"},
        {[](ExperienceDraft& d) { d.method_steps.assign(21, "步"); },
         "invalid task: experience methodSteps must contain 1 to 20 items"},
        {[](ExperienceDraft& d) { d.method_steps.push_back(""); },
         "invalid task: experience methodSteps item must contain 1 to 300 characters"},
    };
    for (const Case& c : cases) {
        ExperienceDraft d = draft();
        c.change(d);
        EXPECT_EQ(error_of(experience::validate_draft(d)), c.error);
    }
    ExperienceDraft at_limits = draft();
    at_limits.scenario.clear();
    for (int i = 0; i < 160; ++i) at_limits.scenario += "案";  // characters, not bytes
    at_limits.method_steps.assign(20, std::string(300, 's'));
    at_limits.platform = "";  // not checked
    EXPECT_EQ(error_of(experience::validate_draft(at_limits)), "(valid)");
}

TEST(ExperienceDraftTest, WritesAllNineKeysInOrderAndReadsThemBack) {
    const std::string json = experience::draft_json(draft());
    EXPECT_EQ(json,
              R"({"scenario":"退款纠纷","problemSummary":"买家要求退款","goalSummary":"保住店铺评分",)"
              R"("methodSteps":["核对订单","协商补偿"],"applicability":"小件商品","platform":"淘宝","industry":null,)"
              R"("category":null,"knowledgeCategories":["售后"]})");
    EXPECT_EQ(experience::draft_from_json(json).value(), draft());

    auto minimal = experience::draft_from_json(
        R"({"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":"a","extra":1})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->platform, std::nullopt);
    EXPECT_TRUE(minimal->knowledge_categories.empty());

    for (const char* bad : {R"(["s","p","g",["m"],"a"])",
                            R"({"scenario":"s","problemSummary":"p","goalSummary":"g","methodSteps":["m"]})",
                            R"({"scenario":"s","scenario":"t","problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":"a"})",
                            R"({"scenario":1,"problemSummary":"p","goalSummary":"g","methodSteps":["m"],"applicability":"a"})",
                            "not json"}) {
        EXPECT_FALSE(experience::draft_from_json(bad)) << bad;
    }
}

TEST(ExperienceDraftTest, CaseIdIsAStableDigestOfTaskRoleAndDraft) {
    const std::string json = experience::draft_json(draft());
    const std::string id = experience::source_case_id("t1", ExperienceEmployeeRole::Legal, json);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id, experience::source_case_id("t1", ExperienceEmployeeRole::Legal, json));
    EXPECT_NE(id, experience::source_case_id("t2", ExperienceEmployeeRole::Legal, json));
    EXPECT_NE(id, experience::source_case_id("t1", ExperienceEmployeeRole::Finance, json));
    EXPECT_NE(id, experience::source_case_id("t1", ExperienceEmployeeRole::Legal, json + " "));
    // The separators keep the fields apart.
    EXPECT_NE(experience::source_case_id("ab", ExperienceEmployeeRole::Legal, "c"),
              experience::source_case_id("a", ExperienceEmployeeRole::Legal, "bc"));
}

}  // namespace
}  // namespace nuvra
