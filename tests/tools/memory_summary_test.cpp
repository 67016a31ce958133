#include <gtest/gtest.h>

#include "common/text.hpp"
#include "tools/memory_plugin.hpp"

namespace nuvra {
namespace {

using Json = nlohmann::json;
using namespace memory_plugin;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(MemoryText, CompactAndTruncate) {
    EXPECT_EQ(compact_text("  a \t b\u3000\u3000c\n"), "a b c");
    EXPECT_EQ(compact_text(" \n\u00a0 "), "");
    // Malformed bytes are kept as they are; an overlong form of a space is not white space.
    EXPECT_EQ(compact_text(" a\xFF  \xE4\xB8 b "), "a\xFF \xE4\xB8 b");
    EXPECT_EQ(compact_text("a\xE0\x80\xA0" "b"), "a\xE0\x80\xA0" "b");
    EXPECT_EQ(truncate_chars("价格策略", 2), "价格…");
    EXPECT_EQ(truncate_chars("价格", 2), "价格");
    EXPECT_EQ(truncate_chars("", 0), "");
}

TEST(MemorySummary, Rules) {
    const std::string long_prompt = repeat("长", 300);
    const std::string long_self_question = repeat("问", 80) + "你是谁";
    struct Case {
        std::string name;
        std::string prompt;
        std::string reply;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"blank", "   \n ", "好的", std::nullopt},
        {"greeting with full-width mark", "你好！", "你好，有什么可以帮你？", std::nullopt},
        {"greeting with spaces", "  Hello. ", "Hi", std::nullopt},
        {"thanks", "谢谢 ", "不客气", std::nullopt},
        {"two words are no greeting", "hello world", "Hi there", "历史需求：hello world\n处理摘要：Hi there"},
        {"self question", "你是谁？", "我是店长助手", std::nullopt},
        {"which model", "你用的是什么模型", "…", std::nullopt},
        {"long prompt with self question", long_self_question, "",
         "历史需求：" + long_self_question},
        {"preference ignores the reply", "以后回复都用表格", "## 好的\n明白", "用户偏好与长期约束：以后回复都用表格"},
        {"preference is cut at 470", repeat("记住", 300),  "", "用户偏好与长期约束：" + repeat("记住", 235) + "…"},
        {"long prompt", long_prompt, "结论：定价偏高",
         "历史需求：" + repeat("长", 280) + "…\n处理摘要：结论：定价偏高"},
        {"reply line filter", "分析店铺的退货率", "# 标题\n---\n\r\n[K1] 来源\n[W2] 网页\n引用来源\n**退货率** 偏高，  建议复查\r\n第二行",
         "历史需求：分析店铺的退货率\n处理摘要：退货率 偏高， 建议复查"},
        {"reply without a usable line", "分析店铺的退货率", "## 结论\n[K1] 知识\n** **\n", "历史需求：分析店铺的退货率"},
        {"reply line is cut at 160", "分析店铺的退货率", repeat("析", 200),
         "历史需求：分析店铺的退货率\n处理摘要：" + repeat("析", 160) + "…"},
    };
    for (const Case& c : cases) EXPECT_EQ(summarize_exchange(c.prompt, c.reply), c.expected) << c.name;

    EXPECT_EQ(summarize_exchange(repeat("需", 300), repeat("答", 300)),
              "历史需求：" + repeat("需", 280) + "…\n处理摘要：" + repeat("答", 160) + "…");
}

TEST(MemorySummary, StoredRawExchanges) {
    EXPECT_EQ(curate_stored_memory("  用户：以后都用表格\n助手：好的  "), "用户偏好与长期约束：以后都用表格");
    EXPECT_EQ(curate_stored_memory("用户：查一下销量\n助手：**销量**上涨\n其余"), "历史需求：查一下销量\n处理摘要：销量上涨");
    EXPECT_EQ(curate_stored_memory("用户：你好\n助手：你好！"), std::nullopt);
    EXPECT_EQ(curate_stored_memory("用户：查一下销量 助手：上涨"), std::nullopt);
    EXPECT_EQ(curate_stored_memory("历史需求：查一下销量"), std::nullopt);
}

Json reply_of(std::initializer_list<Json> memories) {
    Json results = Json::array();
    int n = 0;
    for (const Json& memory : memories) results.push_back({{"id", "m" + std::to_string(++n)}, {"memory", memory}, {"score", 0.5}});
    return {{"results", results}};
}

constexpr std::string_view kHeading = "以下是当前用户与当前分身的本地历史记忆。仅在与本次问题相关时使用，不要声称它们来自知识库：";

TEST(RecalledMemory, FiveItemsDistinctAndCurated) {
    EXPECT_EQ(recalled_memory_context(Json::object()), std::nullopt);
    EXPECT_EQ(recalled_memory_context(Json{{"results", "x"}}), std::nullopt);
    EXPECT_EQ(recalled_memory_context(reply_of({})), std::nullopt);
    EXPECT_EQ(recalled_memory_context(reply_of({"  ", nullptr, 5, "用户：你好\n助手：在"})), std::nullopt);

    EXPECT_EQ(recalled_memory_context(reply_of({"a", " b ", "b", "用户：以后用表格\n助手：好", "历史需求：x\n处理摘要：y", "c", "d"})),
              fmt::format("{}\n- a\n- b\n- 用户偏好与长期约束：以后用表格\n- 历史需求：x\n处理摘要：y\n- c", kHeading));
}

TEST(RecalledMemory, LongMemoriesAreCutAndAtMostFiveTaken) {
    // A memory is recalled with its first 480 characters, without an ellipsis.
    EXPECT_EQ(recalled_memory_context(reply_of({repeat("长", 600)})), fmt::format("{}\n- {}", kHeading, repeat("长", 480)));

    // Every recalled text is at most 481 characters, so five of them stay well inside the 6000-character
    // budget; the count is what limits the block.
    Json many = Json{{"results", Json::array()}};
    for (int i = 0; i < 14; ++i) many["results"].push_back({{"memory", fmt::format("{:02}{}", i, repeat("字", 600))}});
    const auto block = recalled_memory_context(many);
    ASSERT_TRUE(block);
    EXPECT_EQ(std::count(block->begin(), block->end(), '\n'), 5);
    EXPECT_TRUE(block->ends_with(fmt::format("- 04{}", repeat("字", 478))));
    EXPECT_EQ(text::count_chars(*block), text::count_chars(kHeading) + 1 + 5 * (2 + 480) + 4);
}

TEST(CuratedList, KeepsUsableDistinctItemsWithTheirFields) {
    Json reply = reply_of({"用户：以后用表格\n助手：好", "  a  ", "a", 42, nullptr, "用户：你好\n助手：你好", repeat("长", 600)});
    reply["extra"] = true;
    curate_memory_results(reply);
    EXPECT_EQ(reply, (Json{{"extra", true},
                           {"results",
                            {{{"id", "m1"}, {"memory", "用户偏好与长期约束：以后用表格"}, {"score", 0.5}},
                             {{"id", "m2"}, {"memory", "a"}, {"score", 0.5}},
                             {{"id", "m7"}, {"memory", repeat("长", 480)}, {"score", 0.5}}}}}));

    Json no_results = {{"status", "ok"}};
    curate_memory_results(no_results);
    EXPECT_EQ(no_results, (Json{{"status", "ok"}}));
}

}  // namespace
}  // namespace nuvra
