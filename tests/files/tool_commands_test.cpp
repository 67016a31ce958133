// run_file_tool and run_data_tool through the real gate: the tool each operation is audited as, how
// each refusal, failure and success leaves its row, and the answer.

#include <gtest/gtest.h>

#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "files/commands.hpp"
#include "files/data_tools.hpp"
#include "files/definitions.hpp"
#include "files_fixture.hpp"
#include "ipc/command.hpp"
#include "store/store_fixture.hpp"
#include "store/tool_rows.hpp"
#include "support/fake_shell.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kExpert = "e1";

struct Audit {
    std::string call_id, tool_id, status, error_code, input_json, output_json;
};

class ToolCommands : public test::FilesTest {
  protected:
    void SetUp() override {
        FilesTest::SetUp();
        auto opened = TaskStore::open(base / "store" / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = std::move(*opened);
        for (auto build : {&file_tools::file_read_definition, &file_tools::file_write_definition,
                           &file_tools::library_delete_definition, &data_tools::data_read_definition,
                           &data_tools::data_write_definition})
            ASSERT_TRUE(registry->register_tool(build()));
        for (auto tool : {"filesystem.read", "filesystem.write", "data.read", "data.write"})
            ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, tool, "local-user", true));
        state.manage(store);
        state.manage(registry);
        state.manage(service);
        state.manage(std::make_shared<DataToolService>());
        register_file_commands(table);
    }

    void TearDown() override { runtime.blocking_pool.shutdown(); }

    static Json args(Json request, Json extra = Json::object()) {
        Json a{{"userId", "u1"}, {"expertId", kExpert}, {"taskId", "t1"}, {"stepId", "s1"}, {"request", request}};
        a.update(extra);
        return a;
    }

    std::string call(const std::string& name, const Json& arguments) { return call_in(state, name, arguments); }
    std::string call_in(AppState& services, const std::string& name, const Json& arguments) {
        const auto* entry = table.find(name);
        if (!entry) return "error: no command " + name;
        const ipc::CommandContext ctx{services, shell, runtime, entry->name};
        const ipc::Reply reply = entry->handler(ctx, arguments);
        return reply ? json_record::dump(*reply) : "error: " + reply.error();
    }

    std::vector<Audit> audits() {
        auto rows = store->read([](sqlite::Connection& c) -> StoreResult<test::Rows> {
            auto stmt = c.prepare(
                "SELECT call_id, tool_id, status, IFNULL(error_code, ''), input_json, IFNULL(output_json, '') "
                "FROM tool_calls ORDER BY created_at_ms, rowid");
            if (!stmt) return std::unexpected(TaskStoreError(stmt.error()));
            auto collected = test::collect_rows(*stmt);
            if (!collected) return std::unexpected(TaskStoreError(collected.error()));
            return std::move(*collected);
        });
        EXPECT_TRUE(rows);
        std::vector<Audit> out;
        if (rows)
            for (const auto& r : *rows) out.push_back({r[0], r[1], r[2], r[3], r[4], r[5]});
        return out;
    }

    std::shared_ptr<TaskStore> store;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    AppState state;
    test::FakeShell shell;
    ipc::Runtime runtime{2, 2};
    ipc::CommandTable table;
};

TEST_F(ToolCommands, EachOperationIsAuditedAsItsToolAndAnswersItsOutput) {
    write(root / "a.txt", "hello");
    const std::string listed = call("run_file_tool", args({{"operation", "list"}, {"source", root.string()}}));
    EXPECT_EQ(listed, R"({"operation":"list","paths":[")" + root.string() +
                          R"("],"count":1,"content":null,"entries":[{"path":")" + (root / "a.txt").string() +
                          R"(","name":"a.txt","isDirectory":false,"sizeBytes":5}],"skipped":false})");
    EXPECT_EQ(call("run_file_tool", args(Json::array({"create_directory", nullptr, (root / "d").string(), nullptr, nullptr, nullptr, nullptr}))),
              R"({"operation":"create_directory","paths":[")" + (root / "d").string() +
                  R"("],"count":0,"content":null,"entries":[],"skipped":false})");
    const std::string packed = call("run_data_tool", args({{"operation", "archive_create"},
                                                           {"sources", {(root / "a.txt").string()}},
                                                           {"destination", (root / "a.zip").string()}}));
    EXPECT_EQ(packed, R"({"operation":"archive_create","source":null,"destination":")" + (root / "a.zip").string() +
                          R"(","count":1,"details":{}})");
    EXPECT_NE(call("run_data_tool", args({{"operation", "archive_list"}, {"source", (root / "a.zip").string()}})).find(
                  R"("name":"a.txt")"),
              std::string::npos);

    const auto rows = audits();
    ASSERT_EQ(rows.size(), 4u);
    const char* tools[] = {"filesystem.read", "filesystem.write", "data.write", "data.read"};
    const char* prefixes[] = {"file-", "file-", "data-", "data-"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].tool_id, tools[i]);
        EXPECT_EQ(rows[i].status, "completed");
        EXPECT_TRUE(rows[i].call_id.starts_with(prefixes[i])) << rows[i].call_id;
    }
    EXPECT_EQ(rows[1].input_json, R"({"conflict":null,"content":null,"destination":")" + (root / "d").string() +
                                      R"(","operation":"create_directory","query":null,"recursive":null,"source":null})");
    EXPECT_EQ(rows[2].input_json, R"({"destination":")" + (root / "a.zip").string() +
                                      R"(","format":null,"height":null,"operation":"archive_create","rows":null,)"
                                      R"("source":null,"sources":[")" + (root / "a.txt").string() +
                                      R"("],"width":null})");
    EXPECT_EQ(Json::parse(rows[0].output_json)["count"], 1);
}

TEST_F(ToolCommands, TheGateRefusesByGrantModeConfirmationAndSchema) {
    const Json list{{"operation", "list"}, {"source", root.string()}};
    const Json unpack{{"operation", "archive_extract"}, {"source", (root / "x.zip").string()},
                      {"destination", (root / "x").string()}};
    const struct {
        const char* label;
        const char* mode;
        const char* revoked;  // a tool whose grant is taken away
        const char* command;
        Json arguments;
        const char* status;
        const char* code;
        const char* answer;  // nullptr: the registry's input refusal
    } cases[] = {
        {"no read grant", "auto", "filesystem.read", "run_file_tool", args(list), "denied", "PERMISSION_DENIED",
         "error: tool filesystem.read is not authorized for expert e1"},
        {"unknown names need the write grant", "auto", "filesystem.write", "run_file_tool",
         args({{"operation", "delete"}}), "denied", "PERMISSION_DENIED",
         "error: tool filesystem.write is not authorized for expert e1"},
        {"no data write grant", "auto", "data.write", "run_data_tool", args(unpack), "denied", "PERMISSION_DENIED",
         "error: tool data.write is not authorized for expert e1"},
        {"answer mode", "answer", nullptr, "run_data_tool", args(unpack), "blocked", "PERMISSION_DENIED",
         "error: execution mode does not allow tools"},
        {"confirm, absent", "confirm", nullptr, "run_file_tool", args(list), "waiting_confirmation",
         "CONFIRMATION_REQUIRED", "error: execution mode requires confirmation"},
        {"confirm, null", "confirm", nullptr, "run_file_tool", args(list, {{"confirmed", nullptr}}),
         "waiting_confirmation", "CONFIRMATION_REQUIRED", "error: execution mode requires confirmation"},
        {"confirm, false", "confirm", nullptr, "run_data_tool", args(unpack, {{"confirmed", false}}),
         "waiting_confirmation", "CONFIRMATION_REQUIRED", "error: execution mode requires confirmation"},
        {"unknown file operation", "auto", nullptr, "run_file_tool", args({{"operation", "delete"}}), "rejected",
         "INVALID_ARGUMENT", nullptr},
        {"width 0", "auto", nullptr, "run_data_tool", args({{"operation", "image_resize"}, {"width", 0}}), "rejected",
         "INVALID_ARGUMENT", nullptr},
        {"csv_write is no read", "auto", nullptr, "run_data_tool", args({{"operation", "csv_write"}}), "failed",
         "INVALID_ARGUMENT", "error: invalid data operation: rows are required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(tool_rows::set_execution_mode(*store, kExpert, c.mode));
        for (auto tool : {"filesystem.read", "filesystem.write", "data.read", "data.write"})
            ASSERT_TRUE(tool_rows::set_tool_grant(*store, kExpert, tool, "local-user",
                                                  c.revoked == nullptr || std::string_view(c.revoked) != tool));
        const std::string answer = call(c.command, c.arguments);
        if (c.answer)
            EXPECT_EQ(answer, c.answer);
        else
            EXPECT_TRUE(answer.starts_with("error: tool input is invalid: ")) << answer;
        EXPECT_EQ(audits().back().status, c.status);
        EXPECT_EQ(audits().back().error_code, c.code);
    }
    EXPECT_EQ(audits().size(), std::size(cases));

    // The confirmed retry runs under a new call id and row.
    EXPECT_TRUE(call("run_file_tool", args(list, {{"confirmed", true}})).starts_with(R"({"operation":"list")"));
    EXPECT_EQ(audits().back().status, "completed");
    EXPECT_EQ(audits().size(), std::size(cases) + 1);

    // An argument the shell refuses leaves no row.
    EXPECT_TRUE(call("run_file_tool", args({{"operation", 3}})).starts_with("error: invalid args `request`"));
    EXPECT_TRUE(call("run_data_tool", args(unpack, {{"confirmed", "yes"}})).starts_with("error: invalid args `confirmed`"));
    EXPECT_EQ(audits().size(), std::size(cases) + 1);
}

TEST_F(ToolCommands, WorkErrorsFinishTheRowFailedWithTheirCode) {
    write(root / "a.txt", "a");
    write(root / "x.zip", "not a zip");
    stdfs::create_directories(root / "taken");
    const struct {
        const char* label;
        const char* command;
        Json request;
        const char* code;
        std::string answer;
    } cases[] = {
        {"missing file", "run_file_tool", {{"operation", "read_text"}, {"source", (root / "none").string()}},
         "NOT_FOUND", "error: path does not exist: " + (root / "none").string()},
        {"occupied destination", "run_file_tool",
         {{"operation", "create_file"}, {"destination", (root / "a.txt").string()}}, "CONFLICT",
         "error: destination already exists: " + (root / "a.txt").string()},
        {"outside the roots", "run_file_tool", {{"operation", "list"}, {"source", outside.string()}},
         "PERMISSION_DENIED", "error: path is outside authorized directories: " + outside.string()},
        {"relative path", "run_file_tool", {{"operation", "create_directory"}, {"destination", "rel"}},
         "INVALID_ARGUMENT", "error: invalid file operation: an absolute normalized path is required"},
        {"data: missing source", "run_data_tool", {{"operation", "archive_list"}, {"source", (root / "n").string()}},
         "NOT_FOUND", "error: path does not exist: " + (root / "n").string()},
        {"data: relative destination", "run_data_tool",
         {{"operation", "archive_extract"}, {"source", (root / "x.zip").string()}, {"destination", "rel"}},
         "INTERNAL_ERROR", "error: invalid file operation: an absolute normalized path is required"},
        {"data: taken destination", "run_data_tool",
         {{"operation", "archive_extract"}, {"source", (root / "x.zip").string()},
          {"destination", (root / "taken").string()}},
         "INVALID_ARGUMENT", "error: invalid data operation: destination already exists"},
        {"data: not an archive", "run_data_tool", {{"operation", "archive_list"}, {"source", (root / "x.zip").string()}},
         "INTERNAL_ERROR", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string answer = call(c.command, args(c.request));
        if (!c.answer.empty())
            EXPECT_EQ(answer, c.answer);
        else
            EXPECT_TRUE(answer.starts_with("error: archive operation failed: ")) << answer;
        const Audit row = audits().back();
        EXPECT_EQ(row.status, "failed");
        EXPECT_EQ(row.error_code, c.code);
    }
    EXPECT_FALSE(stdfs::exists(root / "rel"));
}

TEST_F(ToolCommands, KernelFileSystemsAndRelativePathsAreNoRoots) {
    const std::string kernel = "error: invalid file operation: authorized root ";
    const struct {
        const char* path;
        std::string answer;  // empty: a refusal naming a kernel file system, whichever form this machine gives
    } cases[] = {
        {"/proc", kernel + "lies on the kernel's proc file system"},
        {"/proc/self", kernel + "lies on the kernel's proc file system"},
        {"/sys", kernel + "lies on the kernel's sysfs file system"},
        {"/sys/fs/cgroup", ""},
        {"/dev", ""},
        {".", kernel + "must be an absolute path"},
        {"root", kernel + "must be an absolute path"},
    };
    for (const auto& c : cases) {
        const std::string answer = call("authorize_file_root", {{"path", c.path}});
        if (!c.answer.empty())
            EXPECT_EQ(answer, c.answer) << c.path;
        else
            EXPECT_TRUE(answer.starts_with(kernel) && answer.find(" the kernel's ") != std::string::npos)
                << c.path << ": " << answer;
    }
    EXPECT_EQ(call("get_authorized_file_roots", Json::object()),
              Json({(base / "data" / "workspaces").string(), root.string()}).dump());
    EXPECT_EQ(call("run_file_tool", args({{"operation", "read_text"}, {"source", "/proc/self/environ"}})),
              fmt::format("error: path is outside authorized directories: /proc/{}/environ", ::getpid()));

    // Told by type, not by place: a folder on an ordinary tmpfs below /dev is still the user's.
    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC) {
        char folder[] = "/dev/shm/nuvra-root-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        const std::string answer = call("authorize_file_root", {{"path", folder}});
        EXPECT_TRUE(answer.find(folder) != std::string::npos) << answer;
        std::error_code ec;
        stdfs::remove_all(folder, ec);
    }
}

TEST_F(ToolCommands, WorkThatEndsAbnormallyFailsItsRow) {
    struct ThrowingTrash final : host::Trash {
        std::expected<void, std::string> move_to_trash(const stdfs::path&) override {
            throw std::runtime_error("trash exploded");
        }
    };
    auto created = FileToolService::create(base / "data3" / "config", base / "data3" / "workspaces",
                                           std::make_shared<ThrowingTrash>());
    ASSERT_TRUE(created);
    ASSERT_TRUE((*created)->authorize_root(root));
    AppState fresh;
    fresh.manage(store);
    fresh.manage(registry);
    fresh.manage(*created);
    fresh.manage(std::make_shared<DataToolService>());
    write(root / "a.txt", "a");
    EXPECT_EQ(call_in(fresh, "run_file_tool", args({{"operation", "trash"}, {"source", (root / "a.txt").string()}})),
              "error: blocking task failed: trash exploded");
    EXPECT_EQ(audits().back().status, "failed");
    EXPECT_EQ(audits().back().error_code, "INTERNAL_ERROR");
}

}  // namespace
}  // namespace nuvra
