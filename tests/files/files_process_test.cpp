// The file and data tools in the real program (headless host): an authorized folder, the file
// operations and the archive round trip with their audit rows, the desktop Trash under the run's HOME,
// the refusals, and names that are one name on a case-insensitive file system or show alike.

#include <gtest/gtest.h>

#include <unistd.h>
#include <zip.h>

#include <map>
#include <optional>
#include <set>

#include "cloud/cloud_fixture.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "store/sqlite.hpp"

namespace nuvra {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

// A ZIP whose second entry climbs out of its folder.
void write_evil_zip(const stdfs::path& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const char* name : {"fine.txt", "../evil.txt"}) {
        zip_source_t* source = zip_source_buffer(archive, "x", 1, 0);
        ASSERT_GE(zip_file_add(archive, name, source, 0), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

TEST(FilesProcess, FileAndArchiveToolsThroughTheHeadlessHost) {
    test::TempDir home;
    const stdfs::path shop = stdfs::canonical(home.path()) / "shop";
    stdfs::create_directories(shop / "photos" / "sub");
    ASSERT_TRUE(fs::write_file(shop / "photos" / "a.jpg", "jpeg bytes"));
    ASSERT_TRUE(fs::write_file(shop / "photos" / "sub" / "b.png", "png bytes"));
    ASSERT_TRUE(fs::write_file(home.path() / "private.txt", "secret"));
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());

    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    const std::string expert = "copywriter";
    for (const char* tool : {"filesystem.read", "filesystem.write", "data.read", "data.write"})
        ASSERT_EQ(program.call("set_tool_grant", {{"expertId", expert}, {"toolId", tool}, {"enabled", true}})["ok"],
                  true);

    const Json caller{{"userId", "local-user"}, {"expertId", expert}, {"taskId", "files-e2e"}, {"stepId", "s1"},
                      {"confirmed", true}};
    auto file_tool = [&](Json request) {
        Json args = caller;
        args["request"] = std::move(request);
        return program.call("run_file_tool", args);
    };
    auto data_tool = [&](Json request) {
        Json args = caller;
        args["request"] = std::move(request);
        return program.call("run_data_tool", args);
    };
    auto ok = [](const Json& answer) {
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return answer["value"];
    };

    ok(file_tool({{"operation", "create_file"}, {"destination", (shop / "notes" / "todo.txt").string()},
                  {"content", "上架 3 款新品"}}));
    EXPECT_EQ(ok(file_tool({{"operation", "read_text"}, {"source", (shop / "notes" / "todo.txt").string()}}))["content"],
              "上架 3 款新品");
    const Json listed = ok(file_tool({{"operation", "list"}, {"source", shop.string()}}));
    EXPECT_EQ(listed["count"], 2);
    EXPECT_EQ(listed["entries"][0]["name"], "notes");
    const Json found = ok(file_tool({{"operation", "search"}, {"source", shop.string()}, {"query", "B.PNG"}}));
    EXPECT_EQ(found["entries"][0]["path"], (shop / "photos" / "sub" / "b.png").string());
    ok(file_tool({{"operation", "copy"}, {"source", (shop / "notes").string()}, {"destination", (shop / "copy").string()}}));
    ok(file_tool({{"operation", "move"}, {"source", (shop / "copy" / "todo.txt").string()},
                  {"destination", (shop / "moved.txt").string()}}));
    ok(file_tool({{"operation", "trash"}, {"source", (shop / "moved.txt").string()}}));
    EXPECT_FALSE(stdfs::exists(shop / "moved.txt"));
    EXPECT_EQ(*fs::read_file(home.path() / ".local/share/Trash/files/moved.txt"), "上架 3 款新品");

    const Json packed = ok(data_tool({{"operation", "archive_create"},
                                      {"sources", {(shop / "photos").string()}},
                                      {"destination", (shop / "out" / "photos.zip").string()}}));
    EXPECT_EQ(packed["count"], 2);
    const Json archive = ok(data_tool({{"operation", "archive_list"}, {"source", (shop / "out" / "photos.zip").string()}}));
    EXPECT_EQ(archive["count"], 4);
    EXPECT_EQ(archive["details"]["entries"][0]["name"], "photos/");
    const Json unpacked = ok(data_tool({{"operation", "archive_extract"},
                                        {"source", (shop / "out" / "photos.zip").string()},
                                        {"destination", (shop / "unpacked").string()}}));
    EXPECT_EQ(unpacked["count"], 4);
    EXPECT_EQ(*fs::read_file(shop / "unpacked" / "photos" / "sub" / "b.png"), "png bytes");

    // Refusals: outside the roots, an escaping archive, an occupied destination, a missing write grant.
    const Json outside = file_tool({{"operation", "read_text"}, {"source", (home.path() / "private.txt").string()}});
    EXPECT_EQ(outside["error"], "path is outside authorized directories: " + (stdfs::canonical(home.path()) / "private.txt").string());
    write_evil_zip(shop / "evil.zip");
    EXPECT_EQ(data_tool({{"operation", "archive_extract"}, {"source", (shop / "evil.zip").string()},
                         {"destination", (shop / "evil").string()}})["error"],
              "archive operation failed: archive contains an unsafe path");
    EXPECT_FALSE(stdfs::exists(shop / "evil"));
    EXPECT_FALSE(stdfs::exists(shop / "evil.txt"));
    EXPECT_EQ(file_tool({{"operation", "create_file"}, {"destination", (shop / "notes" / "todo.txt").string()}})["error"],
              "destination already exists: " + (shop / "notes" / "todo.txt").string());
    ASSERT_EQ(program.call("set_tool_grant", {{"expertId", expert}, {"toolId", "data.write"}, {"enabled", false}})["ok"],
              true);
    EXPECT_EQ(data_tool({{"operation", "archive_create"}, {"sources", {shop.string()}},
                         {"destination", (shop / "all.zip").string()}})["error"],
              "tool data.write is not authorized for expert copywriter");

    const stdfs::path data_root = home.path() / "Library/Application Support/OrvaneEcommerceAssistant";
    auto connection = sqlite::Connection::open(data_root / "data/nuvra.db");
    ASSERT_TRUE(connection);
    auto statement = connection->prepare(
        "SELECT tool_id, status, IFNULL(error_code, '') FROM tool_calls WHERE task_id = 'files-e2e' "
        "ORDER BY created_at_ms, rowid");
    ASSERT_TRUE(statement);
    std::vector<std::string> rows;
    while (true) {
        auto row = statement->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        rows.push_back(*statement->get<std::string>(0) + " " + *statement->get<std::string>(1) + " " +
                       *statement->get<std::string>(2));
    }
    const std::vector<std::string> expected{
        "filesystem.write completed ", "filesystem.read completed ",  "filesystem.read completed ",
        "filesystem.read completed ",  "filesystem.write completed ", "filesystem.write completed ",
        "filesystem.write completed ", "data.write completed ",       "data.read completed ",
        "data.write completed ",       "filesystem.read failed PERMISSION_DENIED",
        "data.write failed INTERNAL_ERROR", "filesystem.write failed CONFLICT",
        "data.write denied PERMISSION_DENIED"};
    EXPECT_EQ(rows, expected);
    auto status = program.terminate(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

// A ZIP whose entry name is GBK bytes without the UTF-8 flag, as a Chinese Windows writes it.
void write_gbk_zip(const stdfs::path& path, const std::string& name) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    zip_source_t* source = zip_source_buffer(archive, "zip", 3, 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

// Names that are not UTF-8 (GBK from a Chinese Windows, stray bytes), a folder named so, and a UTF-8
// name holding U+FFFD itself: every path that list and search hand out is read back through the file
// and data tools, the names read as the seller wrote them, and an escape forged to name something else
// names nothing.
TEST(FilesProcess, NamesThatAreNotUtf8AreListedAndReadBack) {
    test::TempDir home;
    const stdfs::path shop = stdfs::canonical(home.path()) / "shop";
    const std::string mark = "\uFFFD";
    const std::string gbk_invoice = "\xB7\xA2\xC6\xB1.txt";  // 发票.txt
    const std::string gbk_folder = "\xCE\xC4\xBC\xFE";       // 文件
    stdfs::create_directories(shop / gbk_folder);
    const std::map<std::string, std::pair<std::string, std::string>> files{
        // shown name: {raw name below the shop, content}
        {"发票.txt", {gbk_invoice, "发票内容"}},
        {"inv" + mark + "FF" + mark + "FE.txt", {"inv\xff\xfe.txt", "stray bytes"}},
        {"inv.txt", {"inv.txt", "plain"}},
        {"旧" + mark + "名.txt", {"旧" + mark + "名.txt", "a mark of its own"}},
    };
    for (const auto& [shown, file] : files) ASSERT_TRUE(fs::write_file(shop / file.first, file.second));
    ASSERT_TRUE(fs::write_file(shop / gbk_folder / "a.txt", "in a GBK folder"));
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());
    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    for (const char* tool : {"filesystem.read", "data.read", "data.write"})
        ASSERT_EQ(program.call("set_tool_grant",
                               {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"],
                  true);
    const auto tool = [&](const char* command, Json request) {
        return program.call(command, {{"userId", "local-user"},
                                      {"expertId", "copywriter"},
                                      {"taskId", "names"},
                                      {"stepId", "s1"},
                                      {"confirmed", true},
                                      {"request", std::move(request)}});
    };
    const auto read = [&](const std::string& path) {
        const Json answer = tool("run_file_tool", {{"operation", "read_text"}, {"source", path}});
        EXPECT_EQ(answer["ok"], true) << path << ": " << answer.dump();
        return answer["value"]["content"];
    };

    const Json listed = tool("run_file_tool", {{"operation", "list"}, {"source", shop.string()}})["value"];
    ASSERT_EQ(listed["count"], files.size() + 1) << listed.dump();
    std::string folder;
    for (const Json& entry : listed["entries"]) {
        const std::string name = entry["name"];
        if (name == "文件") {
            folder = entry["path"];
            continue;
        }
        ASSERT_TRUE(files.contains(name)) << name;
        EXPECT_EQ(read(entry["path"]), files.at(name).second) << name;
        const Json preview =
            tool("run_data_tool", {{"operation", "document_preview"}, {"source", entry["path"]}});
        EXPECT_EQ(preview["value"]["source"], entry["path"]) << preview.dump();
    }
    // The path: each byte outside UTF-8 escaped, the two that make a character (C4 BC, U+013C) kept.
    EXPECT_EQ(folder, (shop / (mark + "CE" + "\u013C" + mark + "FE")).string());
    const Json inside = tool("run_file_tool", {{"operation", "list"}, {"source", folder}})["value"];
    EXPECT_EQ(read(inside["entries"][0]["path"]), "in a GBK folder");

    // Search matches the names as shown.
    const Json found = tool("run_file_tool",
                            {{"operation", "search"}, {"source", shop.string()}, {"query", "发票"}})["value"];
    ASSERT_EQ(found["count"], 1) << found.dump();
    EXPECT_EQ(read(found["entries"][0]["path"]), "发票内容");

    // An escape of a character, of '/' or of '.' names nothing, even where the plain text names a file.
    for (const std::string& forged :
         {(shop / ("inv" + mark + "2Etxt")).string(), (shop / ("i" + mark + "6Ev.txt")).string(),
          shop.string() + mark + "2Finv.txt"}) {
        const Json answer = tool("run_file_tool", {{"operation", "read_text"}, {"source", forged}});
        EXPECT_EQ(answer["error"], "path does not exist: " + forged);
    }

    // An archive of a Chinese Windows: its GBK entry name comes out as a file the listing shows and reads.
    write_gbk_zip(shop / "win.zip", gbk_invoice);
    const Json unpacked = tool("run_data_tool", {{"operation", "archive_extract"},
                                                 {"source", (shop / "win.zip").string()},
                                                 {"destination", (shop / "unpacked").string()}});
    ASSERT_EQ(unpacked["ok"], true) << unpacked.dump();
    const Json out =
        tool("run_file_tool", {{"operation", "list"}, {"source", (shop / "unpacked").string()}})["value"];
    ASSERT_EQ(out["count"], 1);
    EXPECT_EQ(read(out["entries"][0]["path"]), "zip");

    // The GBK folder packed from its path: the archive names it in Chinese.
    const Json packed = tool("run_data_tool", {{"operation", "archive_create"},
                                               {"sources", {folder}},
                                               {"destination", (shop / "folder.zip").string()}});
    EXPECT_EQ(packed["value"]["count"], 1) << packed.dump();
    const Json entries =
        tool("run_data_tool", {{"operation", "archive_list"}, {"source", (shop / "folder.zip").string()}});
    EXPECT_EQ(entries["value"]["details"]["entries"][1]["name"], "文件/a.txt") << entries.dump();
}

// The program in a user and mount namespace of its own, where the test can mount below an authorized
// folder after it was authorized: the kernel's files there (proc, sysfs, and proc inside a tmpfs) are
// refused to every file tool, a folder holding them cannot be listed, walked or packed, and what stores
// files beside them stays usable.
TEST(FilesProcess, KernelFileSystemMountedInsideARootLaterIsRefused) {
    auto probe = process::run({"unshare", "-Urm", "true"});
    if (!probe || !probe->status.success()) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
    test::TempDir home;
    const stdfs::path shop = stdfs::canonical(home.path()) / "shop";
    const stdfs::path m = shop / "m";
    for (const char* dir : {"proc", "sys", "tmp"}) stdfs::create_directories(m / dir);
    ASSERT_TRUE(fs::write_file(m / "note.txt", "备注"));
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin(), {}, {"unshare", "-Urm"});
    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    for (const char* tool : {"filesystem.read", "filesystem.write", "data.write"})
        ASSERT_EQ(program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"], true);

    const std::string pid = std::to_string(program.pid());
    const auto in_program = [&](std::vector<std::string> command) {
        const auto failed = program.in_its_namespaces(std::move(command));
        ASSERT_FALSE(failed) << *failed;
    };
    in_program({"mount", "--rbind", "/proc", (m / "proc").string()});
    in_program({"mount", "--rbind", "/sys", (m / "sys").string()});
    in_program({"mount", "-t", "tmpfs", "tmpfs", (m / "tmp").string()});
    in_program({"mkdir", (m / "tmp" / "p").string()});
    in_program({"mount", "--rbind", "/proc", (m / "tmp" / "p").string()});

    const auto tool = [&](const char* command, Json request) {
        return program.call(command, {{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "t1"}, {"confirmed", true},
                                      {"stepId", "s1"}, {"request", std::move(request)}});
    };
    const auto outside = [](const stdfs::path& path) { return "path is outside authorized directories: " + path.string(); };
    const struct {
        const char* command;
        Json request;
        std::string error;
    } refused[] = {
        {"run_file_tool", {{"operation", "read_text"}, {"source", (m / "proc/self/environ").string()}},
         outside(m / "proc" / pid / "environ")},
        {"run_file_tool", {{"operation", "read_text"}, {"source", (m / "tmp/p/self/environ").string()}},
         outside(m / "tmp/p" / pid / "environ")},
        {"run_file_tool", {{"operation", "list"}, {"source", (m / "sys/kernel").string()}}, outside(m / "sys/kernel")},
        {"run_file_tool", {{"operation", "list"}, {"source", m.string()}}, outside(m)},
        {"run_file_tool", {{"operation", "list"}, {"source", (m / "tmp").string()}}, outside(m / "tmp")},
        {"run_file_tool", {{"operation", "search"}, {"source", shop.string()}, {"query", "environ"}}, outside(shop)},
        {"run_file_tool",
         {{"operation", "copy"}, {"source", (m / "proc/self/environ").string()}, {"destination", (shop / "env").string()}},
         outside(m / "proc" / pid / "environ")},
        {"run_file_tool", {{"operation", "create_file"}, {"destination", (m / "sys/kernel/x").string()}, {"content", "1"}},
         outside(m / "sys/kernel")},
        {"run_data_tool",
         {{"operation", "archive_create"}, {"sources", {m.string()}}, {"destination", (shop / "m.zip").string()}},
         outside(m)},
    };
    for (const auto& c : refused) {
        const Json answer = tool(c.command, c.request);
        EXPECT_EQ(answer["error"], c.error) << c.request.dump();
    }
    EXPECT_FALSE(stdfs::exists(shop / "env"));
    EXPECT_FALSE(stdfs::exists(shop / "m.zip"));

    // The user's own file beside the mounts, and a write into the folder holding them, still work.
    EXPECT_EQ(tool("run_file_tool", {{"operation", "read_text"}, {"source", (m / "note.txt").string()}})["value"]["content"],
              "备注");
    EXPECT_EQ(tool("run_file_tool", {{"operation", "create_file"}, {"destination", (m / "new.txt").string()}})["ok"], true);
    auto status = program.terminate(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code(), 0);
}

// Authorizes `root` in `program` and grants `tools` to the copywriter.
void open_tools(const test::HeadlessProgram& program, const stdfs::path& root,
                std::initializer_list<const char*> tools) {
    ASSERT_EQ(program.call("authorize_file_root", {{"path", root.string()}})["ok"], true);
    for (const char* tool : tools)
        ASSERT_EQ(program.call("set_tool_grant",
                               {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"],
                  true);
}

// One confirmed call of a gated tool command by the copywriter.
Json call_tool(const test::HeadlessProgram& program, const char* command, Json request) {
    return program.call(command, {{"userId", "local-user"},
                                  {"expertId", "copywriter"},
                                  {"taskId", "t1"},
                                  {"confirmed", true},
                                  {"stepId", "s1"},
                                  {"request", std::move(request)}});
}

// A ZIP holding `files` ({name, content}), the names stored as UTF-8.
void write_zip(const stdfs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, content] : files) {
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
    }
    ASSERT_EQ(zip_close(archive), 0);
}

// The first of `names` that is a program on the search path or in the system's sbin folders.
std::optional<std::string> installed(const std::string& name) {
    std::string dirs = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const stdfs::path candidate = stdfs::path(dirs.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        at = end + 1;
    }
    return std::nullopt;
}

// A vfat file system (a FUSE mount of an image, in the program's own user and mount namespace) inside an
// authorized folder, where one name has many spellings: a copy onto another spelling of its source is
// refused, never sending the source to the Trash; a rename to another spelling changes the name; an
// archive holding "Data.txt" and "data.txt" extracts both; a folder is never moved or copied into another
// spelling of itself.
TEST(FilesProcess, ACaseInsensitiveFileSystemNeverLosesAnItemToAnotherSpelling) {
    auto probe = process::run({"unshare", "-Urm", "true"});
    if (!probe || !probe->status.success()) GTEST_SKIP() << "no unprivileged user and mount namespaces here";
    const auto mkfs = installed("mkfs.vfat");
    const auto fusefat = installed("fusefat");
    if (!mkfs || !fusefat)
        GTEST_SKIP() << "mkfs.vfat and fusefat are not installed (scripts/setup.sh installs them)";
    test::TempDir home;
    const stdfs::path shop = stdfs::canonical(home.path()) / "shop";
    const stdfs::path usb = shop / "usb";
    stdfs::create_directories(usb);
    const stdfs::path image = home.path() / "usb.img";
    ASSERT_TRUE(fs::write_file(image, ""));
    stdfs::resize_file(image, 16u << 20);
    auto made = process::run({*mkfs, image.string()});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_text : made.error().display());
    write_zip(shop / "case.zip", {{"Data.txt", "UPPER-D"}, {"data.txt", "lower-d"}});

    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin(), {}, {"unshare", "-Urm"});
    if (const auto failed = program.in_its_namespaces({*fusefat, "-o", "rw+", image.string(), usb.string()}))
        GTEST_SKIP() << "fusefat cannot mount here: " << *failed;
    struct Unmount {
        const test::HeadlessProgram& program;
        std::string at;
        ~Unmount() { std::ignore = program.in_its_namespaces({"umount", at}); }
    } unmount{program, usb.string()};
    open_tools(program, shop, {"filesystem.read", "filesystem.write", "data.write"});
    const auto tool = [&](const char* command, Json request) {
        return call_tool(program, command, std::move(request));
    };
    const auto file_tool = [&](Json request) { return tool("run_file_tool", std::move(request)); };
    const auto in_usb = [&](const std::string& name) { return (usb / name).string(); };
    const auto read = [&](const std::string& name) {
        return file_tool({{"operation", "read_text"}, {"source", in_usb(name)}})["value"]["content"];
    };
    const auto names = [&](const std::string& folder) {
        std::vector<std::string> listed;
        Json answer = file_tool({{"operation", "list"}, {"source", in_usb(folder)}});
        for (const Json& entry : answer["value"]["entries"]) listed.push_back(entry["name"]);
        return listed;
    };
    ASSERT_EQ(
        file_tool(
            {{"operation", "create_file"}, {"destination", in_usb("keep.txt")}, {"content", "keep"}})["ok"],
        true);
    ASSERT_EQ(
        file_tool(
            {{"operation", "create_file"}, {"destination", in_usb("move.txt")}, {"content", "move"}})["ok"],
        true);

    // A copy onto the source's other spelling: refused, or a conflict, and the source stays.
    const Json overwritten = file_tool({{"operation", "copy"},
                                        {"source", in_usb("keep.txt")},
                                        {"destination", in_usb("KEEP.txt")},
                                        {"conflict", "overwrite"}});
    EXPECT_EQ(overwritten["error"],
              "invalid file operation: an item cannot be copied or moved onto itself or a folder holding it");
    EXPECT_EQ(file_tool({{"operation", "copy"},
                         {"source", in_usb("keep.txt")},
                         {"destination", in_usb("KEEP.txt")}})["error"],
              "destination already exists: " + in_usb("KEEP.txt"));
    EXPECT_EQ(read("keep.txt"), "keep");
    // A copy beside it: vfat keeps no permissions, and the copy goes on without them.
    EXPECT_EQ(file_tool({{"operation", "copy"},
                         {"source", in_usb("keep.txt")},
                         {"destination", in_usb("KEEP (2).txt")},
                         {"conflict", "rename"}})["ok"],
              true);
    EXPECT_EQ(read("KEEP (2).txt"), "keep");

    // A rename to another spelling, with or without "overwrite": the item takes the new spelling.
    Json renamed = file_tool({{"operation", "rename"},
                              {"source", in_usb("move.txt")},
                              {"destination", in_usb("MOVE.txt")},
                              {"conflict", "overwrite"}});
    EXPECT_EQ(renamed["value"]["paths"], Json({in_usb("move.txt"), in_usb("MOVE.txt")})) << renamed.dump();
    EXPECT_EQ(file_tool({{"operation", "rename"},
                         {"source", in_usb("keep.txt")},
                         {"destination", in_usb("Keep.txt")}})["ok"],
              true);
    EXPECT_EQ(names(""), (std::vector<std::string>{"KEEP (2).txt", "Keep.txt", "MOVE.txt"}));
    EXPECT_EQ(read("MOVE.txt"), "move");
    EXPECT_FALSE(stdfs::exists(home.path() / ".local/share/Trash/files"));

    // Two entries whose names are one name here: the second takes a free name.
    Json extracted = tool("run_data_tool", {{"operation", "archive_extract"},
                                            {"source", (shop / "case.zip").string()},
                                            {"destination", in_usb("out")}});
    EXPECT_EQ(extracted["value"]["count"], 2) << extracted.dump();
    EXPECT_EQ(names("out"), (std::vector<std::string>{"data (1).txt", "Data.txt"}));
    EXPECT_EQ(read("out/Data.txt"), "UPPER-D");
    EXPECT_EQ(read("out/data (1).txt"), "lower-d");

    // Trashed on this volume, the item goes to the volume's own Trash, recorded from its top.
    const Json trashed = file_tool({{"operation", "trash"}, {"source", in_usb("out/data (1).txt")}});
    EXPECT_EQ(trashed["ok"], true) << trashed.dump();
    EXPECT_EQ(names(".Trash-0/files"), std::vector<std::string>{"data (1).txt"});
    const std::string record = read(".Trash-0/info/data (1).txt.trashinfo").get<std::string>();
    EXPECT_TRUE(record.starts_with("[Trash Info]\nPath=out/data%20%281%29.txt\nDeletionDate=")) << record;

    // A folder moved or copied into another spelling of itself, at any depth: refused, and it stays whole.
    ASSERT_EQ(
        file_tool(
            {{"operation", "create_file"}, {"destination", in_usb("F3/k.txt")}, {"content", "k"}})["ok"],
        true);
    for (const char* op : {"move", "copy"})
        for (const char* into : {"f3/inner", "f3/INNER/deeper"}) {
            Json answer =
                file_tool({{"operation", op}, {"source", in_usb("F3")}, {"destination", in_usb(into)}});
            EXPECT_EQ(answer["error"],
                      "invalid file operation: a folder cannot be copied or moved into itself")
                << op << " " << into << ": " << answer.dump();
        }
    EXPECT_EQ(names("F3"), std::vector<std::string>{"k.txt"});
    EXPECT_EQ(read("F3/k.txt"), "k");
    // Beside itself it is still copied.
    EXPECT_EQ(
        file_tool({{"operation", "copy"}, {"source", in_usb("F3")}, {"destination", in_usb("f4")}})["ok"],
        true);
    EXPECT_EQ(read("f4/k.txt"), "k");
}

// Names that show alike in an archive (a byte that is not UTF-8 beside the escape that shows it, GBK
// bytes beside their UTF-8 twin) are packed both, the one truly named so keeping its name; the archive
// tests whole with unzip and extracts every file.
TEST(FilesProcess, NamesThatShowAlikeAreBothPacked) {
    test::TempDir home;
    const stdfs::path shop = stdfs::canonical(home.path()) / "shop";
    const stdfs::path folder = shop / "inv";
    const std::string mark = "\uFFFD";
    const std::map<std::string, std::string> files{{"inv\xff.txt", "stray byte"},
                                                   {"inv" + mark + "FF.txt", "a mark"},
                                                   {"\xB7\xA2\xC6\xB1.txt", "GBK"},
                                                   {"发票.txt", "UTF-8"}};
    stdfs::create_directories(folder);
    for (const auto& [name, content] : files) ASSERT_TRUE(fs::write_file(folder / name, content));
    test::LocalCloud cloud;
    test::HeadlessProgram program(home.path(), cloud.origin());
    open_tools(program, shop, {"data.read", "data.write"});
    const auto data_tool = [&](Json request) {
        return call_tool(program, "run_data_tool", std::move(request));
    };

    Json packed = data_tool({{"operation", "archive_create"},
                             {"sources", {folder.string()}},
                             {"destination", (shop / "inv.zip").string()}});
    ASSERT_EQ(packed["value"]["count"], 4) << packed.dump();
    const auto tested = process::run({"unzip", "-t", (shop / "inv.zip").string()});
    ASSERT_TRUE(tested);
    EXPECT_TRUE(tested->status.success()) << tested->stdout_text << tested->stderr_text;
    std::set<std::string> entries;
    Json listed = data_tool({{"operation", "archive_list"}, {"source", (shop / "inv.zip").string()}});
    for (const Json& entry : listed["value"]["details"]["entries"])
        entries.insert(entry["name"].get<std::string>());
    EXPECT_EQ(entries,
              (std::set<std::string>{"inv/", "inv/inv" + mark + "FF.txt", "inv/inv" + mark + "FF (1).txt",
                                     "inv/发票.txt", "inv/发票 (1).txt"}));

    ASSERT_EQ(data_tool({{"operation", "archive_extract"},
                         {"source", (shop / "inv.zip").string()},
                         {"destination", (shop / "out").string()}})["ok"],
              true);
    EXPECT_EQ(*fs::read_file(shop / "out/inv" / ("inv" + mark + "FF.txt")), "a mark");
    EXPECT_EQ(*fs::read_file(shop / "out/inv" / ("inv" + mark + "FF (1).txt")), "stray byte");
    EXPECT_EQ(*fs::read_file(shop / "out/inv/发票.txt"), "UTF-8");
    EXPECT_EQ(*fs::read_file(shop / "out/inv/发票 (1).txt"), "GBK");
}

}  // namespace
}  // namespace nuvra
