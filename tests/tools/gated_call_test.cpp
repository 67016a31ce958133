// The gated-call frame: work that ends by throwing, on the blocking pool or on the calling thread, is
// answered with its failure's text and finishes the call's row as failed instead of leaving it "ready".

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "tools/gated_call.hpp"
#include "tools/tools_fixture.hpp"

namespace nuvra {
namespace {

class GatedCallTest : public test::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_TRUE(registry.register_tool(test::sample_definition()));
        ASSERT_TRUE(tool_rows::set_tool_grant(*store, "legal", "sample.tool", "local-user", true));
    }

    GatedCall prepared(const std::string& call_id) {
        auto call = GatedCall::prepare(registry, *store, test::sample_invocation(call_id), false);
        EXPECT_TRUE(call) << call.error().display();
        return std::move(*call);
    }

    // status, error_code and the error's message of a call's row.
    test::Rows audit(const std::string& call_id) {
        return rows(
            "SELECT status, error_code, json_extract(error_json, '$.message') FROM tool_calls "
            "WHERE call_id = ?",
            call_id);
    }

    ToolRegistry registry;
    ipc::Runtime runtime{2, 2};
};

TEST_F(GatedCallTest, AbnormalEndFailsTheRow) {
    struct Case {
        const char* label;
        bool on_pool;
        std::function<int()> work;
        std::string text;
    };
    const Case cases[] = {
        {"exception on the pool", true, []() -> int { throw std::runtime_error("boom"); },
         "blocking task failed: boom"},
        {"other throw on the pool", true, []() -> int { throw 7; }, "blocking task failed"},
        {"exception here", false, []() -> int { throw std::length_error("too long"); },
         "blocking task failed: too long"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string call_id = "call-" + std::to_string(++n);
        GatedCall call = prepared(call_id);
        ASSERT_EQ(audit(call_id), (test::Rows{{"ready", "NULL", "NULL"}}));
        auto done = c.on_pool ? call.run(runtime, c.work) : call.run_here(c.work);
        EXPECT_EQ(done, std::unexpected(c.text));
        EXPECT_EQ(audit(call_id), (test::Rows{{"failed", "INTERNAL_ERROR", c.text}}));
    }
}

TEST_F(GatedCallTest, WorkThatReturnsLeavesTheRowToItsCaller) {
    GatedCall call = prepared("call-ok");
    EXPECT_EQ(call.run(runtime, [] { return 42; }), 42);
    EXPECT_EQ(audit("call-ok"), (test::Rows{{"ready", "NULL", "NULL"}}));
    ASSERT_TRUE(call.complete({{"answer", "好"}}));
    EXPECT_EQ(audit("call-ok"), (test::Rows{{"completed", "NULL", "NULL"}}));
}

}  // namespace
}  // namespace nuvra
