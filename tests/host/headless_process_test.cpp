// The real program's headless host as a browser meets it: the page's files sent as they are stored and
// kept by the browser, the same address again after a restart on the same data root, the page's calls
// answered while hundreds of connections without the token never read what they asked for, and bodies
// built to cost the program far more than their size refused at a small multiple of it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/process.hpp"
#include "host/assets.hpp"
#include "support/sanitizer_options.hpp"

namespace nuvra {
namespace headless_process {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::HeadlessProgram;

constexpr char kUnreachableCloud[] = "https://127.0.0.1:9";

std::uint16_t program_port(const std::string& origin) {
    return static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1)));
}

// The biggest file of the page: its script.
const assets::EmbeddedAsset& largest_asset() {
    const auto table = assets::table();
    return *std::ranges::max_element(table, {}, &assets::EmbeddedAsset::original_size);
}

http::Response get(const std::string& origin, const std::string& target, std::optional<std::string> accept_encoding) {
    http::Request request(http::Method::Get, origin + target);
    if (accept_encoding) request.header("Accept-Encoding", *accept_encoding);
    request.timeout = 60s;
    auto response = http::perform(request);
    if (!response) throw std::runtime_error(response.error().display());
    return *response;
}

std::string brotli_decoded(std::string_view stored, std::size_t size) {
    std::string bytes(size, '\0');
    std::size_t decoded = bytes.size();
    const bool ok = BrotliDecoderDecompress(stored.size(), reinterpret_cast<const uint8_t*>(stored.data()), &decoded,
                                            reinterpret_cast<uint8_t*>(bytes.data())) == BROTLI_DECODER_RESULT_SUCCESS;
    return ok && decoded == size ? bytes : std::string("<not a Brotli stream of that size>");
}

// A browser that takes Brotli gets the stored stream itself; any other the original bytes. The script is
// kept by the browser for good, the entry page asked for again; calls are never compressed.
TEST(HeadlessProcess, ThePagesFilesAreSentAsStoredAndKept) {
    test::TempDir home;
    HeadlessProgram program(home.path(), kUnreachableCloud);
    const assets::EmbeddedAsset& script = largest_asset();
    ASSERT_TRUE(script.key.starts_with("/assets/index-")) << script.key;
    const std::string target(script.key);

    const http::Response plain = get(program.origin(), target, std::nullopt);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.header("Content-Encoding"), std::nullopt);
    EXPECT_EQ(plain.body.size(), script.original_size);
    EXPECT_EQ(plain.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(plain.header("Content-Type"), "text/javascript");

    const struct {
        const char* accept_encoding;
        bool brotli;
    } cases[] = {
        {"gzip, deflate, br, zstd", true}, {"BR", true},     {"*", true},         {"gzip, *;q=0.1", true},
        {"br;q=0", false},                 {"gzip", false},  {"identity", false}, {"br;q=0, *", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept_encoding);
        const http::Response answer = get(program.origin(), target, c.accept_encoding);
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Cache-Control"), "public, max-age=31536000, immutable");
        EXPECT_EQ(answer.header("Vary"), "Accept-Encoding");
        if (c.brotli) {
            EXPECT_EQ(answer.header("Content-Encoding"), "br");
            EXPECT_EQ(answer.body, script.compressed);
            EXPECT_EQ(brotli_decoded(answer.body, script.original_size), plain.body);
        } else {
            EXPECT_EQ(answer.header("Content-Encoding"), std::nullopt);
            EXPECT_EQ(answer.body, plain.body);
        }
    }

    // The entry page (and a page address that falls back to it) carries the bridge and is asked for again.
    for (const char* page : {"/", "/settings", "/assets/missing-AAAAAAAA.js"}) {
        SCOPED_TRACE(page);
        const http::Response entry = get(program.origin(), page, "gzip, deflate, br");
        ASSERT_EQ(entry.status, 200);
        EXPECT_EQ(entry.header("Content-Encoding"), std::nullopt);
        EXPECT_EQ(entry.header("Cache-Control"), "no-cache");
        EXPECT_NE(entry.body.find("<script src=\"/__nuvra/bridge.js\"></script>"), std::string::npos);
    }

    http::Request call(http::Method::Post, program.origin() + "/ipc/get_experts");
    call.header("Authorization", "Bearer " + program.token());
    call.header("Accept-Encoding", "br");
    call.set_body("{}", "application/json");
    auto experts = http::perform(call);
    ASSERT_TRUE(experts) << experts.error().display();
    EXPECT_EQ(experts->header("Content-Encoding"), std::nullopt);
    EXPECT_TRUE(experts->body.starts_with(R"({"ok":true,"value":[)")) << experts->body.substr(0, 200);
}

// The program started without --listen, as a user starts it, on `home`: its page's address.
struct Started {
    std::unique_ptr<process::Child> child;
    std::string url;
};

Started start_without_listen(const stdfs::path& home, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {NUVRA_ASSISTANT_EXE, "--headless", "--credentials", "memory"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = process::Child::spawn({.argv = std::move(argv),
                                        .env = {{"HOME", home.string()}, {"NUVRA_DEV_CLOUD_ORIGIN", kUnreachableCloud}},
                                        .stdin_mode = process::Stdio::Null,
                                        .parent_death_signal = SIGTERM});
    if (!child) throw std::runtime_error(child.error().display());
    Started started{std::make_unique<process::Child>(std::move(*child)), {}};
    for (int i = 0; i < 20 && started.url.empty(); ++i) {
        auto line = started.child->read_line(30s);
        if (!line) break;
        if (line->starts_with("NUVRA_HEADLESS_URL=")) started.url = line->substr(19);
    }
    if (started.url.empty()) throw std::runtime_error("no address: " + started.child->stderr_text(1s));
    return started;
}

std::string origin_of(const std::string& url) { return url.substr(0, url.find("/?token=")); }

void stop(Started& started) {
    ::kill(started.child->pid(), SIGTERM);
    auto status = started.child->wait(30s);
    ASSERT_TRUE(status) << "the program did not end";
}

// A restart on the same data root listens where the last run did, with the same token; when something
// else holds that address, another one, which the next start keeps to.
TEST(HeadlessProcess, ARestartListensWhereTheLastRunDid) {
    test::TempDir home;
    Started first = start_without_listen(home.path());
    const std::string origin = origin_of(first.url);
    stop(first);
    const stdfs::path kept =
        home.path() / "Library/Application Support/OrvaneEcommerceAssistant/config/headless-address";
    EXPECT_EQ(fs::read_file(kept).value_or(""), origin.substr(7) + "\n");

    Started second = start_without_listen(home.path());
    EXPECT_EQ(second.url, first.url);
    stop(second);

    // Another program listens there now.
    fs::Descriptor squatter(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(program_port(origin));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int yes = 1;
    ::setsockopt(squatter.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter.get(), 4), 0);
    Started third = start_without_listen(home.path());
    const std::string elsewhere = origin_of(third.url);
    EXPECT_NE(elsewhere, origin);
    EXPECT_EQ(get(elsewhere, "/", std::nullopt).status, 200);
    stop(third);
    EXPECT_EQ(fs::read_file(kept).value_or(""), elsewhere.substr(7) + "\n");

    // A kept address that is no loopback address is not used.
    ASSERT_TRUE(fs::write_file(kept, "0.0.0.0:80\n"));
    Started fourth = start_without_listen(home.path());
    EXPECT_TRUE(origin_of(fourth.url).starts_with("http://127.0.0.1:"));
    stop(fourth);
}

// A start that ends at once: its exit status and what it said.
std::pair<std::optional<int>, std::string> start_to_end(const stdfs::path& home, const std::vector<std::string>& flags) {
    std::vector<std::string> argv = {NUVRA_ASSISTANT_EXE, "--headless", "--credentials", "memory"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto child = process::Child::spawn({.argv = std::move(argv),
                                        .env = {{"HOME", home.string()}, {"NUVRA_DEV_CLOUD_ORIGIN", kUnreachableCloud}},
                                        .stdin_mode = process::Stdio::Null,
                                        .parent_death_signal = SIGTERM});
    if (!child) throw std::runtime_error(child.error().display());
    (void)child->read_to_end(30s);
    auto status = child->wait(30s);
    return {status ? status->code() : std::nullopt, child->stderr_text(5s)};
}

// The page's token is kept per data root, in a file of the user's that nobody else reads; --new-token
// replaces it. A token file that is a link, open to others, unreadable, not a token or longer than one is
// never used: the start ends saying so and how to replace it, and --new-token puts a file of its own in its
// place (never writing through a link).
TEST(HeadlessProcess, ThePageTokenIsKeptPrivatelyAndReplacedOnRequest) {
    test::TempDir home;
    const stdfs::path config = home.path() / "Library/Application Support/OrvaneEcommerceAssistant/config";
    const stdfs::path file = config / "headless-token";
    const auto token_of = [](const Started& started) { return started.url.substr(started.url.find("?token=") + 7); };
    const auto private_file = [&] {
        struct stat info {};
        return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0777) == 0600;
    };

    Started first = start_without_listen(home.path());
    stop(first);
    EXPECT_EQ(fs::read_file(file).value_or(""), token_of(first) + "\n");
    EXPECT_TRUE(private_file());

    Started renewed = start_without_listen(home.path(), {"--new-token"});
    EXPECT_NE(token_of(renewed), token_of(first));
    EXPECT_EQ(origin_of(renewed.url), origin_of(first.url));
    stop(renewed);
    EXPECT_EQ(fs::read_file(file).value_or(""), token_of(renewed) + "\n");

    const std::string refusal = "[startup] fatal: the page token file " + file.string();
    const std::string how = "; start the program with --new-token to replace it with a new token\n";
    const stdfs::path elsewhere = home.path() / "elsewhere-token";
    ASSERT_TRUE(fs::write_file(elsewhere, token_of(first) + "\n"));
    ::chmod(elsewhere.c_str(), 0600);
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string why;
    };
    std::vector<Case> cases = {
        {"a link", [&] { stdfs::create_symlink(elsewhere, file); }, " is a link, not the file the program wrote"},
        {"open to others", [&] { ASSERT_TRUE(fs::write_file(file, token_of(first) + "\n")); ::chmod(file.c_str(), 0644); },
         " may be read by other users (mode 0644)"},
        {"not a token", [&] { ASSERT_TRUE(fs::write_file(file, "0123\n")); ::chmod(file.c_str(), 0600); },
         " does not hold a token"},
        {"a directory", [&] { stdfs::create_directory(file); }, " is not a regular file"},
        // A gibibyte after the token, of which the start reads a few bytes only.
        {"more after the token",
         [&] {
             ASSERT_TRUE(fs::write_file(file, token_of(first) + "\n\n"));
             ::chmod(file.c_str(), 0600);
             stdfs::resize_file(file, std::uintmax_t{1} << 30);
         },
         " holds more than a token and a line end"},
    };
    // Only the superuser can give a file to another user.
    if (::geteuid() == 0)
        cases.push_back({"another user's",
                         [&] {
                             ASSERT_TRUE(fs::write_file(file, token_of(first) + "\n"));
                             ::chmod(file.c_str(), 0600);
                             ASSERT_EQ(::chown(file.c_str(), 54321, 54321), 0);
                         },
                         " belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(file);
        c.make();
        const auto [code, said] = start_to_end(home.path(), {});
        EXPECT_EQ(code, 1);
        EXPECT_NE(said.find(refusal + c.why + how), std::string::npos) << said;
        if (c.name == "a directory") continue;
        Started replaced = start_without_listen(home.path(), {"--new-token"});
        stop(replaced);
        EXPECT_TRUE(private_file());
        EXPECT_EQ(fs::read_file(file).value_or(""), token_of(replaced) + "\n");
    }
    // The file a link named is left as it was.
    EXPECT_EQ(fs::read_file(elsewhere).value_or(""), token_of(first) + "\n");
}

// A connection that asks for the page's script without the token, ten times in one go, and never reads the
// answers, its receive buffer cut to 1 KB: the answers soon fill what the system holds for it, and the
// host's writes wait.
fs::Descriptor slow_reader(std::uint16_t port, const std::string& target) {
    fs::Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fs::Descriptor();
    std::string requests;
    for (int i = 0; i < 10; ++i) requests += fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
    (void)fs::write_all(fd.get(), requests);
    return fd;
}

// Four hundred such connections, then a hundred more before each call: the page's calls are still answered
// at once (before, such a flood held them for seconds and then for good), and the program ends on SIGTERM
// without waiting for them.
TEST(HeadlessProcess, SlowReadersWithoutTheTokenLeaveThePagesCallsAnswered) {
    ASSERT_GE(process::raise_open_file_limit(), 1200u);
    test::TempDir home;
    // Without the leak check at exit, which is not the program's shutdown and on a busy machine takes
    // seconds of its own.
    HeadlessProgram program(home.path(), kUnreachableCloud,
                            {{"ASAN_OPTIONS", test::asan_options_with("detect_leaks=0")}});
    const std::uint16_t port = program_port(program.origin());
    const std::string target(largest_asset().key);
    ASSERT_EQ(program.call("get_experts")["ok"], true);

    std::vector<fs::Descriptor> readers;
    for (int i = 0; i < 400; ++i) readers.push_back(slow_reader(port, target));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) readers.push_back(slow_reader(port, target));
        const auto start = Clock::now();
        const nlohmann::json experts = program.call("get_experts");
        const auto took = Clock::now() - start;
        EXPECT_EQ(experts["ok"], true) << experts;
        // Generous for a small, busy machine (6.4 s seen on 2 cores beside three other tests); before, the
        // first such call took 15 s and later ones went unanswered for a minute.
        EXPECT_LT(took, 12s) << "round " << round;
    }

    // It ends by itself, before its grace ran out: the line of a stop that ended it anyway is not in its
    // log. (The stop's wall time is not what tells: on two busy cores it has taken 5.8 s with the grace not run out.)
    auto ended = program.terminate(30s);
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(ended->code(), 0);
    EXPECT_EQ(program.log().find("work still running"), std::string::npos) << program.log();
}

constexpr std::size_t kMiB = 1024 * 1024;

// `head`, then `unit` repeated until the text is about `size` bytes long, then `tail`; a list's last comma
// is left out.
std::string body_of(std::string_view head, std::string_view unit, std::string_view tail, std::size_t size) {
    std::string body(head);
    body.reserve(size + tail.size());
    while (body.size() + unit.size() + tail.size() <= size) body += unit;
    if (body.ends_with(',')) body.pop_back();
    body += tail;
    return body;
}

// A call's answer and how much more memory the program held at most while it ran than just before.
struct Measured {
    nlohmann::json answer;
    std::uint64_t growth = 0;
};

Measured measured_call(const HeadlessProgram& program, const std::string& command, std::string body) {
    program.reset_peak_memory();
    const std::uint64_t before = program.memory();
    Measured measured{program.call_text(command, std::move(body)), 0};
    const std::uint64_t peak = program.peak_memory();
    measured.growth = peak > before ? peak - before : 0;
    return measured;
}

// Bodies whose parsed tree would cost tens to a hundred times their size (before: 16 MiB of [0,0,…] grew
// the program by 1.4 GB over minutes, 16 MiB of [{},{},…] had it killed) are refused while the program
// holds at most a small multiple of the body more, and the page's other calls are answered meanwhile. A
// list of byte values is read as the bytes it stands for wherever a file's bytes go; anywhere else it is
// refused past the values a call may build.
TEST(HeadlessProcess, BodiesBuiltToCostFarMoreThanTheirSizeAreRefused) {
    test::TempDir home;
    HeadlessProgram program(home.path(), kUnreachableCloud);
    const std::string picture = R"({"request":{"name":"a.png","mimeType":"image/png","bytes":[)";
    const std::string too_large =
        "the call's arguments are too large: too many values (more than 131072) at line 1 column ";
    const std::string deep_unit = std::string(100, '[') + "0" + std::string(100, ']') + ",";
    const struct {
        const char* name;
        std::string command;
        std::string body;
        std::string error;  // the answer's error, or the start of it
    } cases[] = {
        {"zeros as a picture's bytes", "save_chat_attachment", body_of(picture, "0,", "]}}", 16 * kMiB),
         "无法识别图片格式"},
        {"zeros as the whole body", "save_chat_attachment", body_of("[", "0,", "]", 16 * kMiB),
         "the arguments must be one JSON object"},
        {"zeros in place of a text", "get_messages", body_of(R"({"conversationId":[)", "0,", "]}", 16 * kMiB),
         "invalid args `conversationId` for command `get_messages`: too many values (more than 131072)"},
        {"empty objects", "save_chat_attachment", body_of(picture, "{},", "]}}", 16 * kMiB), too_large},
        {"more empty objects", "save_chat_attachment", body_of(picture, "{},", "]}}", 64 * kMiB), too_large},
        {"a wide mix", "get_messages",
         body_of(R"({"conversationId":[)", R"([0,[{"a":[]}],"",1.5],)", "]}", 16 * kMiB), too_large},
        {"deep and wide", "save_chat_attachment", body_of(picture, deep_unit, "]}}", 16 * kMiB), too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t size = c.body.size();
        // Another call, made while the hostile one is read, is answered.
        auto hostile =
            std::async(std::launch::async, [&] { return measured_call(program, c.command, c.body); });
        const nlohmann::json meanwhile = program.call("get_experts");
        EXPECT_EQ(meanwhile["ok"], true) << meanwhile.dump().substr(0, 300);
        const Measured refused = hostile.get();
        ASSERT_EQ(refused.answer["ok"], false) << refused.answer.dump().substr(0, 300);
        const std::string error = refused.answer["error"];
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_LT(refused.growth, 3 * size) << refused.growth / kMiB << " MiB more";
    }
    EXPECT_EQ(program.call("get_experts")["ok"], true);
}

// A string of 16 MiB where a list is expected: the refusal names the argument and what it found by its first
// characters and its length (before, it quoted the whole string: a reply of 64 MiB after minutes, and +626
// MB for a body of 64 MiB). And 131,000 strings of 480 characters, a body of 63 MiB within the values a
// body may build, or one long text full of escapes: none costs the program more than a small multiple of
// the body.
TEST(HeadlessProcess, BodiesOfLongOrManyStringsCostLittleMoreThanTheirSize) {
    test::TempDir home;
    // Measured without the sanitizer's quarantine, which keeps freed buffers for a while, and with its
    // smallest redzones, which would add a fifth to each of many small blocks.
    HeadlessProgram program(home.path(), kUnreachableCloud,
                            {{"ASAN_OPTIONS", test::asan_options_with("quarantine_size_mb=0:max_redzone=16")}});
    const std::string name(480, 'n');
    const struct {
        const char* name;
        std::string body;
        std::string error;
        double bound;  // times the body
    } cases[] = {
        {"one long string", R"({"pageId":"p","taskIds":")" + std::string(16 * kMiB, 'a') + "\"}",
         "invalid args `taskIds` for command `get_task_claims`: invalid type: string \"" + std::string(40, 'a') +
             "…\" (16777216 characters), expected a sequence",
         3},
        // The body, its tree and the command's list of the strings, and what each value costs besides
        // (release build: 3.5 times; before, 4.5).
        {"many strings", body_of(R"({"pageId":"p","taskIds":[)", "\"" + name + "\",", "]}", 131'000 * (name.size() + 3)),
         "", 4.5},
        // Read whole too, escapes and all (before: a character at a time, at 4.6 times the body).
        {"one long text with escapes", body_of(R"({"pageId":"p","taskIds":[],"note":")", "\\n\\\"段落", "\"}", 16 * kMiB),
         "", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Measured measured = measured_call(program, "get_task_claims", c.body);
        if (c.error.empty()) {
            EXPECT_EQ(measured.answer, (nlohmann::json{{"ok", true}, {"value", nlohmann::json::array()}}));
        } else {
            EXPECT_EQ(measured.answer, (nlohmann::json{{"ok", false}, {"error", c.error}}));
        }
        EXPECT_LT(measured.growth, c.bound * c.body.size()) << measured.growth / kMiB << " MiB more";
    }
}

// A message of 10 MiB, and a conversation titled with 10 MiB, are held by the program a few times on their
// way into the store: its parsed text, the record the command reads and SQLite's row, the body being let go
// of once its arguments are read (this build: 3.3 to 3.5 times the body, 4.4 to 4.7 with the body kept; the
// release build 3.1; before, the body kept, a copy made while saving and SQLite's own copy of the bound text
// besides: release build, 6.15 and 5.9 times).
TEST(HeadlessProcess, AMessageOrATitleOfMegabytesGoesIntoTheStoreWithoutFurtherCopies) {
    test::TempDir home;
    HeadlessProgram program(home.path(), kUnreachableCloud,
                            {{"ASAN_OPTIONS", test::asan_options_with("quarantine_size_mb=0:max_redzone=16")}});
    ASSERT_EQ(program.call("save_expert", {{"expert", {{"id", "e1"}, {"name", "店长"}, {"role", "运营"},
                                                       {"description", ""}, {"avatarLabel", "店"}, {"status", "ready"}}}})["ok"],
              true);
    ASSERT_EQ(program.call("save_conversation", {{"conversation", {"c1", "e1", "周报", 0, 0, false}}})["ok"], true);
    std::string text;
    while (text.size() < 10 * kMiB) text += "店铺运营周报：本周访客 1,024 人。";
    const struct {
        const char* name;
        std::string command;
        std::string body;
    } cases[] = {
        {"a title", "save_conversation", nlohmann::json{{"conversation", {"c2", "e1", text, 0, 0, false}}}.dump()},
        {"a message", "save_message",
         nlohmann::json{{"message", {{"id", "m1"}, {"conversationId", "c1"}, {"role", "user"}, {"kind", "text"},
                                     {"content", text}, {"status", "sent"}, {"createdAtMs", 1},
                                     {"attachments", nlohmann::json::array()}}}}
             .dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Measured saved = measured_call(program, c.command, c.body);
        EXPECT_EQ(saved.answer, (nlohmann::json{{"ok", true}, {"value", nullptr}}));
        EXPECT_LT(saved.growth, 4.0 * static_cast<double>(c.body.size())) << saved.growth / kMiB << " MiB more";
    }
    // Stored whole.
    const nlohmann::json conversations = program.call("get_conversations", {{"expertId", "e1"}});
    ASSERT_EQ(conversations["value"]["items"].size(), 2u) << conversations.dump().substr(0, 300);
    EXPECT_EQ(conversations["value"]["items"][1]["title"], text);
    const nlohmann::json messages = program.call("get_messages", {{"conversationId", "c1"}});
    EXPECT_EQ(messages["value"]["items"][0]["content"], text);
}

// A value of 16 MiB where an id, a path or an address goes, and a number of 16 MiB: each refusal names the
// value by its first 40 characters and its length (or, for the browser's own message, by its beginning),
// and the program holds at most a small multiple of the body more: a tool's request is kept in its audit
// row too (this build: 7 to 9 times for the tools; before: replies of 16.7 MB, a browser address quoted
// twice in 33.5 MB, up to +393 MB; a number of 16 MiB took 21 s and +159 MB, one of 96 MiB 230 s and
// +947 MB).
TEST(HeadlessProcess, ARefusalShowsALongValueByAnExcerptAndItsLength) {
    test::TempDir dir;
    const stdfs::path home = stdfs::canonical(dir.path());
    const stdfs::path shop = home / "shop";
    stdfs::create_directories(shop);
    HeadlessProgram program(home, kUnreachableCloud,
                            {{"ASAN_OPTIONS", test::asan_options_with("quarantine_size_mb=0:max_redzone=16")}});
    ASSERT_EQ(program.call("authorize_file_root", {{"path", shop.string()}})["ok"], true);
    for (const char* tool : {"filesystem.read", "data.read", "browser.execute"})
        ASSERT_EQ(program.call("set_tool_grant", {{"expertId", "copywriter"}, {"toolId", tool}, {"enabled", true}})["ok"],
                  true);
    const std::string value(16 * kMiB, 'a');
    const std::string excerpt = std::string(40, 'a') + "… (16777216 characters)";
    const auto gated = [](nlohmann::json request) {
        return nlohmann::json{{"userId", "local-user"}, {"expertId", "copywriter"}, {"taskId", "t-1"},
                              {"stepId", "s1"}, {"confirmed", true}, {"request", std::move(request)}};
    };
    const struct {
        const char* name;
        std::string command;
        std::string body;
        std::string error;
    } cases[] = {
        {"a task id", "complete_legal_task", nlohmann::json{{"taskId", value}}.dump(), "task not found: " + excerpt},
        {"an attachment id", "reset_attachment_download", nlohmann::json{{"attachmentId", value}}.dump(),
         "attachment not found: " + excerpt},
        {"a file tool's source", "run_file_tool", gated({{"operation", "read_text"}, {"source", value}}).dump(),
         "path does not exist: " + excerpt},
        {"a data tool's source", "run_data_tool", gated({{"operation", "image_info"}, {"source", value}}).dump(),
         "path does not exist: " + excerpt},
        // The browser quotes the address it could not open, twice: its message is shown by its beginning.
        {"a browser address", "run_browser_tool",
         gated({{"operation", "open"}, {"profileId", "p-1"}, {"url", "https://" + value}}).dump(),
         "browser executor failed: "},
        {"a number", "save_expert", R"({"expert":)" + std::string(16 * kMiB, '9') + "}",
         "the call's arguments are too large: too long a number (more than 1024 characters) at line 1 column 11"},
        // Before: answered ok with 33.5 MB (the id in `generations` and `unknownToThisRun`), and the id kept
        // past the lease.
        {"a task id to claim", "renew_task_claims", nlohmann::json{{"pageId", "page-a"}, {"taskIds", {value}}}.dump(),
         "task id too long (more than 128 bytes): " + excerpt},
        // Before: the gate's refusal quoted the expert id whole (16,407 characters, cut only by the bound
        // on every error text).
        {"an expert id at the gate", "run_file_tool",
         nlohmann::json{{"userId", "local-user"}, {"expertId", value}, {"taskId", "t-1"}, {"stepId", "s1"},
                        {"confirmed", true}, {"request", {{"operation", "read_text"}, {"source", "a.txt"}}}}
             .dump(),
         "tool filesystem.read is not authorized for expert " + excerpt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Measured refused = measured_call(program, c.command, c.body);
        ASSERT_EQ(refused.answer["ok"], false) << refused.answer.dump().substr(0, 300);
        const std::string error = refused.answer["error"];
        EXPECT_NE(error.find(c.error), std::string::npos) << error.substr(0, 300);
        EXPECT_LT(error.size(), 512u) << error.substr(0, 600);
        EXPECT_LT(refused.growth, 10 * c.body.size()) << refused.growth / kMiB << " MiB more";
    }
}

// Values the gate and the claims refuse are named by an excerpt at any length past the longest shown whole
// (before: an expert id of 5,000 characters gave a refusal of 5,051), and a refused renewal keeps nothing:
// renewed again and again with a 16 MiB task id, the program holds no more than before (before: some 16 MB
// more per call, for the whole lease). A number beyond a double is said to be one, where it stands (before:
// "the arguments must be one JSON object", of a body that is one).
TEST(HeadlessProcess, ARefusalOfAnIdOrANumberSaysWhatItFoundAndKeepsNothing) {
    test::TempDir home;
    HeadlessProgram program(home.path(), kUnreachableCloud,
                            {{"ASAN_OPTIONS", test::asan_options_with("quarantine_size_mb=0:max_redzone=16")}});
    const std::string expert(5000, 'e');
    const std::string shown_expert = std::string(40, 'e') + "… (5000 characters)";
    const auto gated = [&](nlohmann::json request) {
        return nlohmann::json{{"userId", "local-user"}, {"expertId", expert}, {"taskId", "t-1"},
                              {"stepId", "s1"}, {"confirmed", true}, {"request", std::move(request)}}
            .dump();
    };
    const std::string out_of_range = "the call's arguments hold a number out of range at line 1 column ";
    const struct {
        const char* name;
        std::string command;
        std::string body;
        std::string error;
    } cases[] = {
        {"an expert id of 5,000 characters, file tool", "run_file_tool",
         gated({{"operation", "read_text"}, {"source", "a.txt"}}),
         "tool filesystem.read is not authorized for expert " + shown_expert},
        {"an expert id of 5,000 characters, data tool", "run_data_tool",
         gated({{"operation", "image_info"}, {"source", "a.png"}}),
         "tool data.read is not authorized for expert " + shown_expert},
        {"a task id of 129 bytes", "renew_task_claims",
         nlohmann::json{{"pageId", "page-a"}, {"taskIds", {"t-1", std::string(129, 't')}}}.dump(),
         "task id too long (more than 128 bytes): " + std::string(129, 't')},
        {"a page id of 129 bytes", "renew_task_claims",
         nlohmann::json{{"pageId", std::string(129, 'p')}, {"taskIds", {"t-1"}}}.dump(),
         "pageId too long (more than 128 bytes): " + std::string(129, 'p')},
        {"a number of 400 digits", "save_expert", R"({"expert":)" + std::string(400, '9') + "}", out_of_range + "11"},
        {"1e400 on the third line", "get_messages", "{\n  \"conversationId\": \"c\",\n  \"limit\": 1e400\n}",
         "the call's arguments hold a number out of range at line 3 column 12"},
        {"-1.5E+400 in a list", "save_expert", R"({"expert":{"a":[1,2,-1.5E+400]}})", out_of_range + "21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(program.call_text(c.command, c.body), (nlohmann::json{{"ok", false}, {"error", c.error}}));
    }

    std::string value(16 * kMiB, 'a');
    const std::uint64_t before = program.memory();
    for (char round = '0'; round < '4'; ++round) {
        SCOPED_TRACE(round);
        value.back() = round;
        const nlohmann::json refused = program.call_text(
            "renew_task_claims", nlohmann::json{{"pageId", "page-a"}, {"taskIds", {"t-1", value}}}.dump());
        EXPECT_EQ(refused, (nlohmann::json{{"ok", false},
                                           {"error", "task id too long (more than 128 bytes): " + std::string(40, 'a') +
                                                         "… (16777216 characters)"}}));
    }
    const std::uint64_t after = program.memory();
    EXPECT_LT(after, before + 8 * kMiB) << (after - before) / kMiB << " MiB more";
    // The page's renewal of its own ids goes on as ever.
    const nlohmann::json renewed = program.call("renew_task_claims", {{"pageId", "page-a"}, {"taskIds", {"t-1"}}});
    ASSERT_EQ(renewed["ok"], true) << renewed;
    EXPECT_EQ(renewed["value"]["unknownToThisRun"], nlohmann::json::array({"t-1"}));
}

// A real file staged as the page stages it, as Base64, and as the list of its byte values that the command
// takes too: the same bytes either way, each within a small multiple of its body.
TEST(HeadlessProcess, AFileIsStagedFromBase64AndFromAListOfItsBytes) {
    test::TempDir home;
    HeadlessProgram program(home.path(), kUnreachableCloud);
    std::string content = "%PDF-1.7\n";
    for (std::uint32_t x = 2463534242u; content.size() < 4 * kMiB;) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        content.push_back(static_cast<char>(x));
    }
    const std::string head = R"({"request":{"name":"产品画册.pdf","mimeType":"application/pdf","bytes":)";
    std::vector<std::string> numbers;
    for (int value = 0; value < 256; ++value) numbers.push_back(std::to_string(value) + ",");
    std::string list = head + "[";
    for (const char c : content) list += numbers[static_cast<unsigned char>(c)];
    list.back() = ']';
    list += "}}";
    const struct {
        const char* form;
        std::string body;
    } forms[] = {
        {"Base64", head + "\"" + crypto::base64_encode(content) + "\"}}"},
        {"a list", std::move(list)},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        const Measured staged = measured_call(program, "save_chat_attachment", f.body);
        ASSERT_EQ(staged.answer["ok"], true) << staged.answer.dump().substr(0, 300);
        EXPECT_EQ(staged.answer["value"]["name"], "产品画册.pdf");
        EXPECT_EQ(staged.answer["value"]["sizeBytes"], content.size());
        EXPECT_TRUE(fs::read_file(staged.answer["value"]["path"].get<std::string>()).value_or("") == content);
        EXPECT_LT(staged.growth, 3 * f.body.size()) << staged.growth / kMiB << " MiB";
    }
}

}  // namespace headless_process
}  // namespace nuvra
