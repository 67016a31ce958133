#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "tools/tools_fixture.hpp"
#include "tools/tool_registry.hpp"

namespace nuvra {
namespace {

using test::sample_definition;
using test::sample_invocation;
using Kind = ToolRegistryError::Kind;

TEST(ToolVersions, ParseTable) {
    struct Case {
        const char* text;
        std::optional<tool_registry::Version> version;
    };
    const Case cases[] = {
        {"2.0.0", tool_registry::Version{2, 0, 0}},
        {"2.0.0-rc.1", tool_registry::Version{2, 0, 0}},
        {"+2.0.0", tool_registry::Version{2, 0, 0}},
        {"1.+9.99", tool_registry::Version{1, 9, 99}},
        {"18446744073709551615.0.0", tool_registry::Version{18446744073709551615ull, 0, 0}},
        {"18446744073709551616.0.0", std::nullopt},
        {"2.0", std::nullopt},
        {"2.0.0.0", std::nullopt},
        {"2..0", std::nullopt},
        {"v.2.0.0", std::nullopt},
        {"2.0.x", std::nullopt},
        {"+.0.0", std::nullopt},
        {"++2.0.0", std::nullopt},
        {"", std::nullopt},
        {"-2.0.0", std::nullopt},
        {" 2.0.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tool_registry::parse_version(c.text), c.version) << c.text;
}

TEST(ToolVersions, CompareAgainstCore) {
    using std::strong_ordering;
    EXPECT_EQ(tool_registry::compare_versions("2.0.0"), strong_ordering::equal);
    EXPECT_EQ(tool_registry::compare_versions("2.0.0-beta.1"), strong_ordering::equal);
    EXPECT_EQ(tool_registry::compare_versions("1.9.99"), strong_ordering::less);
    EXPECT_EQ(tool_registry::compare_versions("1.99.0"), strong_ordering::less);
    EXPECT_EQ(tool_registry::compare_versions("2.0.1"), strong_ordering::greater);
    EXPECT_EQ(tool_registry::compare_versions("10.0.0"), strong_ordering::greater);
    EXPECT_EQ(tool_registry::compare_versions("garbage"), strong_ordering::greater);
}

// Each case changes one definition; the first failing check in registration order decides.
TEST(ToolRegistration, BoundaryAndOrderTable) {
    const std::string required = "invalid tool definition: id, module, name, description and semantic versions are required";
    const std::string policy = "invalid tool definition: execution policy is outside supported limits";
    struct Case {
        const char* label;
        std::function<void(ToolDefinition&)> change;
        std::optional<std::string> error;  // nothing: accepted
    };
    const Case cases[] = {
        {"id of 128 bytes", [](auto& d) { d.id = std::string(128, 'a'); }, std::nullopt},
        {"id of 129 bytes", [](auto& d) { d.id = std::string(129, 'a'); }, required},
        {"empty id", [](auto& d) { d.id = ""; }, required},
        {"id with a space", [](auto& d) { d.id = "a b"; }, required},
        {"id with a slash", [](auto& d) { d.id = "a/b"; }, required},
        {"id with a non-ASCII letter", [](auto& d) { d.id = "café"; }, required},
        {"module with a slash", [](auto& d) { d.module = "core/x"; }, required},
        {"name of spaces", [](auto& d) { d.name = "  \u3000"; }, required},
        {"blank description", [](auto& d) { d.description = "\t"; }, required},
        {"bad version", [](auto& d) { d.version = "2.0"; }, required},
        {"bad minimum version", [](auto& d) { d.minimum_core_version = "x"; }, required},
        {"bad id before bad contract",
         [](auto& d) {
             d.id = "";
             d.contract_version = "9";
         },
         required},
        {"contract 1.0.0", [](auto& d) { d.contract_version = "1.0.0"; }, "unsupported tool contract: 1.0.0"},
        {"minimum 1.9.99", [](auto& d) { d.minimum_core_version = "1.9.99"; }, std::nullopt},
        {"minimum 2.0.1", [](auto& d) { d.minimum_core_version = "2.0.1"; }, "tool requires core version 2.0.1"},
        {"contract before core version",
         [](auto& d) {
             d.contract_version = "2.0";
             d.minimum_core_version = "3.0.0";
         },
         "unsupported tool contract: 2.0"},
        {"empty permissions", [](auto& d) { d.permissions = {}; }, std::nullopt},
        {"all nine permissions",
         [](auto& d) { d.permissions.assign(tool_registry::kKnownPermissions.begin(), tool_registry::kKnownPermissions.end()); },
         std::nullopt},
        {"duplicate permission", [](auto& d) { d.permissions = {"cloud.nuvra", "cloud.nuvra"}; },
         "invalid tool definition: duplicate permission: cloud.nuvra"},
        {"unknown permission", [](auto& d) { d.permissions = {"cloud.nuvra", "disk.erase"}; },
         "unknown tool permission: disk.erase"},
        {"first offending permission decides", [](auto& d) { d.permissions = {"cloud.nuvra", "cloud.nuvra", "disk.erase"}; },
         "invalid tool definition: duplicate permission: cloud.nuvra"},
        {"permission before policy",
         [](auto& d) {
             d.permissions = {"x"};
             d.execution.timeout_ms = 1;
         },
         "unknown tool permission: x"},
        {"timeout 1000", [](auto& d) { d.execution.timeout_ms = 1000; }, std::nullopt},
        {"timeout 3600000", [](auto& d) { d.execution.timeout_ms = 3'600'000; }, std::nullopt},
        {"timeout 999", [](auto& d) { d.execution.timeout_ms = 999; }, policy},
        {"timeout 3600001", [](auto& d) { d.execution.timeout_ms = 3'600'001; }, policy},
        {"attempts 0", [](auto& d) { d.execution.retry.max_attempts = 0; }, policy},
        {"attempts 6", [](auto& d) { d.execution.retry.max_attempts = 6; }, policy},
        {"attempts 5", [](auto& d) { d.execution.retry.max_attempts = 5; }, std::nullopt},
        {"concurrency 0", [](auto& d) { d.execution.max_concurrency = 0; }, policy},
        {"concurrency 65", [](auto& d) { d.execution.max_concurrency = 65; }, policy},
        {"concurrency 64", [](auto& d) { d.execution.max_concurrency = 64; }, std::nullopt},
        {"multiplier 0.5", [](auto& d) { d.execution.retry.backoff_multiplier = 0.5; }, policy},
        {"multiplier NaN", [](auto& d) { d.execution.retry.backoff_multiplier = std::nan(""); }, std::nullopt},
        {"policy before schema",
         [](auto& d) {
             d.execution.max_concurrency = 0;
             d.input_schema = true;
         },
         policy},
        {"input schema true", [](auto& d) { d.input_schema = true; }, "invalid JSON Schema: schema root must be an object"},
        {"output schema array", [](auto& d) { d.output_schema = nlohmann::json::array(); },
         "invalid JSON Schema: schema root must be an object"},
        {"input before output schema",
         [](auto& d) {
             d.input_schema = 1;
             d.output_schema = nlohmann::json{{"anyOf", {}}};
         },
         "invalid JSON Schema: schema root must be an object"},
    };
    for (const auto& c : cases) {
        ToolRegistry registry;
        ToolDefinition d = sample_definition();
        c.change(d);
        const std::string id = d.id;
        auto registered = registry.register_tool(std::move(d));
        if (c.error) {
            ASSERT_FALSE(registered) << c.label;
            EXPECT_EQ(registered.error().display(), *c.error) << c.label;
            EXPECT_TRUE(registry.list()->empty()) << c.label;
        } else {
            EXPECT_TRUE(registered) << c.label << ": " << registered.error().display();
            EXPECT_TRUE(registry.get(id)) << c.label;
        }
    }
}

TEST(ToolRegistration, UnknownSchemaKeywordIsRefusedAtRegistration) {
    ToolRegistry registry;
    auto d = sample_definition();
    d.output_schema = nlohmann::json{{"type", "object"}, {"patternProperties", nlohmann::json::object()}};
    auto registered = registry.register_tool(d);
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().kind(), Kind::InvalidSchema);
    EXPECT_TRUE(registered.error().display().starts_with("invalid JSON Schema: ")) << registered.error().display();
}

TEST(ToolRegistration, DuplicateKeepsTheFirstAndListSortsByBytes) {
    ToolRegistry registry;
    EXPECT_TRUE(registry.list()->empty());
    auto first = sample_definition("a.tool");
    ASSERT_TRUE(registry.register_tool(first));
    auto second = sample_definition("a.tool");
    second.name = "其他";
    auto again = registry.register_tool(second);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "tool is already registered: a.tool");
    EXPECT_EQ(registry.get("a.tool")->name, "示例");
    EXPECT_EQ(registry.get("A.tool").error().display(), "tool is not registered: A.tool");

    ASSERT_TRUE(registry.register_tool(sample_definition("Zeta")));
    ASSERT_TRUE(registry.register_tool(tool_registry::system_status_definition()));
    std::vector<std::string> ids;
    const auto listed = registry.list();
    ASSERT_TRUE(listed);
    for (const auto& d : *listed) ids.push_back(d.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "a.tool", "system.status"}));
}

TEST(ToolInvocationCheck, ModeFirstThenContractToolVersionInput) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_tool(sample_definition()));
    auto with = [](auto change) {
        auto inv = sample_invocation();
        change(inv);
        return inv;
    };
    struct Case {
        const char* label;
        ToolInvocation invocation;
        ExecutionMode mode;
        bool confirmed;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"auto", sample_invocation(), ExecutionMode::Auto, false, std::nullopt},
        {"confirm confirmed", sample_invocation(), ExecutionMode::Confirm, true, std::nullopt},
        {"answer even for unknown tool", with([](auto& i) { i.tool_id = "nope"; }), ExecutionMode::Answer, true,
         "execution mode does not allow tools"},
        {"confirm before lookup", with([](auto& i) { i.tool_id = "nope"; }), ExecutionMode::Confirm, false,
         "execution mode requires confirmation"},
        {"contract", with([](auto& i) { i.contract_version = "1.0.0"; }), ExecutionMode::Auto, false,
         "unsupported tool contract: 1.0.0"},
        {"contract before lookup",
         with([](auto& i) {
             i.contract_version = "2";
             i.tool_id = "nope";
         }),
         ExecutionMode::Auto, false, "unsupported tool contract: 2"},
        {"unknown tool", with([](auto& i) { i.tool_id = "nope"; }), ExecutionMode::Auto, false,
         "tool is not registered: nope"},
        {"version", with([](auto& i) { i.tool_version = "2.0.1"; }), ExecutionMode::Auto, false,
         "tool version mismatch: expected 2.0.0, got 2.0.1"},
        {"version is compared byte for byte", with([](auto& i) { i.tool_version = "2.0.0-rc.1"; }), ExecutionMode::Auto,
         false, "tool version mismatch: expected 2.0.0, got 2.0.0-rc.1"},
        {"over-long query", with([](auto& i) { i.input = {{"query", "123456789"}}; }), ExecutionMode::Confirm, true,
         "tool input is invalid: 字段 /query 不符合协议（schema /properties/query/maxLength）：string is longer than 8 "
         "characters"},
        {"two input errors",
         with([](auto& i) { i.input = {{"query", ""}, {"extra", 1}}; }), ExecutionMode::Auto, false,
         "tool input is invalid: 字段 /query 不符合协议（schema /properties/query/minLength）：string is shorter than 1 "
         "characters; 字段  不符合协议（schema /additionalProperties）：additional properties are not allowed (extra "
         "unexpected)"},
    };
    for (const auto& c : cases) {
        auto checked = registry.validate_invocation(c.invocation, c.mode, c.confirmed);
        if (c.error) {
            ASSERT_FALSE(checked) << c.label;
            EXPECT_EQ(checked.error().display(), *c.error) << c.label;
        } else {
            ASSERT_TRUE(checked) << c.label << ": " << checked.error().display();
            EXPECT_EQ(checked->id, "sample.tool");
        }
    }
}

TEST(ToolResultCheck, EnvelopeTable) {
    ToolRegistry registry;
    ASSERT_TRUE(registry.register_tool(sample_definition()));
    const auto inv = sample_invocation();
    const auto ok = ToolResult::success(inv, {{"answer", "x"}}, 1, inv.requested_at, "unix-ms:1", 0);
    const auto failed = ToolResult::failure(inv, ToolError{ToolErrorCode::Timeout, "m", "u", true, std::nullopt}, 1,
                                            inv.requested_at, "unix-ms:1", 0);
    auto with = [](ToolResult r, auto change) {
        change(r);
        return r;
    };
    const std::string mismatch = "invalid tool result: result envelope does not match invocation";
    struct Case {
        const char* label;
        ToolResult result;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"success", ok, std::nullopt},
        {"failure", failed, std::nullopt},
        {"failure is not checked against a schema", failed, std::nullopt},
        {"step id differs, whatever else", with(failed, [](auto& r) { r.step_id = "x"; r.attempt = 9; r.output = nlohmann::json::object(); }), mismatch},
        {"call id differs", with(ok, [](auto& r) { r.call_id = "x"; }), mismatch},
        {"task id differs", with(ok, [](auto& r) { r.task_id = "x"; }), mismatch},
        {"contract differs", with(ok, [](auto& r) { r.contract_version = "1.0.0"; }), mismatch},
        {"attempt 0", with(ok, [](auto& r) { r.attempt = 0; }), "invalid tool result: attempt must be between 1 and 5"},
        {"attempt 5", with(ok, [](auto& r) { r.attempt = 5; }), std::nullopt},
        {"attempt 6", with(ok, [](auto& r) { r.attempt = 6; }), "invalid tool result: attempt must be between 1 and 5"},
        {"success with error", with(ok, [&](auto& r) { r.error = failed.error; }),
         "invalid tool result: successful result cannot contain error"},
        {"success without output", with(ok, [](auto& r) { r.output.reset(); }),
         "invalid tool result: successful result must contain output"},
        {"failure with output", with(failed, [](auto& r) { r.output = nlohmann::json::object(); }),
         "invalid tool result: failed result must contain only error"},
        {"failure without error", with(failed, [](auto& r) { r.error.reset(); }),
         "invalid tool result: failed result must contain only error"},
        {"output breaks schema", with(ok, [](auto& r) { r.output = nlohmann::json{{"answer", 1}}; }),
         "tool output is invalid: 字段 /answer 不符合协议（schema /properties/answer/type）：1 is not of type string"},
    };
    for (const auto& c : cases) {
        auto checked = registry.validate_result(inv, c.result);
        if (c.error) {
            ASSERT_FALSE(checked) << c.label;
            EXPECT_EQ(checked.error().display(), *c.error) << c.label;
        } else {
            EXPECT_TRUE(checked) << c.label << ": " << checked.error().display();
        }
    }
    auto unknown = sample_invocation("call-1", "legal", "gone");
    EXPECT_EQ(registry.validate_result(unknown, ToolResult::success(unknown, {{"answer", "x"}}, 1, "", "", 0)).error().display(),
              "tool is not registered: gone");
}

TEST(ToolRecords, ErrorJsonAndCallIds) {
    const ToolError error{ToolErrorCode::DependencyUnavailable, "m", "用户", true, std::nullopt};
    EXPECT_EQ(json_record::to_text(error),
              R"({"code":"DEPENDENCY_UNAVAILABLE","message":"m","userMessage":"用户","retryable":true,"details":null})");

    EXPECT_EQ(tool_registry::validate_json(true, nlohmann::json::object()),
              std::unexpected(std::vector<std::string>{"invalid JSON Schema: schema root must be an object"}));
    EXPECT_TRUE(tool_registry::validate_json(nlohmann::json{{"type", "object"}}, nlohmann::json::object()));

    const auto a = next_tool_call_sequence();
    const auto b = next_tool_call_sequence();
    EXPECT_EQ(b, a + 1);
    const std::string id = tool_call_id("system-status", b);
    EXPECT_TRUE(id.starts_with("system-status-")) << id;
    EXPECT_TRUE(id.ends_with(fmt::format("-{}-{}", ::getpid(), b))) << id;
    EXPECT_TRUE(tool_registry::unix_ms_stamp().starts_with("unix-ms:"));
}

TEST(ToolRecords, SequenceIsUniqueAcrossThreads) {
    std::vector<std::uint64_t> taken[4];
    std::vector<std::thread> threads;
    for (auto& out : taken)
        threads.emplace_back([&out] {
            for (int i = 0; i < 1000; ++i) out.push_back(next_tool_call_sequence());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& out : taken) all.insert(out.begin(), out.end());
    EXPECT_EQ(all.size(), 4000u);
}

}  // namespace
}  // namespace nuvra
