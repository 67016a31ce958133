// The real program's headless host as a browser meets it: the page's files sent as they are stored and
// kept by the browser, the same address again after a restart on the same data root, and the page's calls
// answered while hundreds of connections without the token never read what they asked for.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <brotli/decode.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cloud/cloud_fixture.hpp"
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

Started start_without_listen(const stdfs::path& home) {
    auto child = process::Child::spawn({.argv = {NUVRA_ASSISTANT_EXE, "--headless", "--credentials", "memory"},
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

// A restart on the same data root listens where the last run did, with a new token; when something else
// holds that address, another one, which the next start keeps to.
TEST(HeadlessProcess, ARestartListensWhereTheLastRunDid) {
    test::TempDir home;
    Started first = start_without_listen(home.path());
    const std::string origin = origin_of(first.url);
    stop(first);
    const stdfs::path kept =
        home.path() / "Library/Application Support/OrvaneEcommerceAssistant/config/headless-address";
    EXPECT_EQ(fs::read_file(kept).value_or(""), origin.substr(7) + "\n");

    Started second = start_without_listen(home.path());
    EXPECT_EQ(origin_of(second.url), origin);
    EXPECT_NE(second.url, first.url);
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

    const auto stopping = Clock::now();
    auto ended = program.terminate(30s);
    ASSERT_TRUE(ended) << "the program did not end";
    EXPECT_EQ(ended->code(), 0);
    EXPECT_LT(Clock::now() - stopping, 5s);
    EXPECT_EQ(program.log().find("work still running"), std::string::npos) << program.log();
}

}  // namespace headless_process
}  // namespace nuvra
