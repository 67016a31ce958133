#pragma once

// A loopback HTTPS server for tests, with scripted replies and a log of what it received.
//
//   FakeHttpsServer server;
//   server.enqueue("GET", "/v1/items", FakeReply::json(200, {{"items", nlohmann::json::array()}}));
//   request.url = server.url("/v1/items");
//   request.extra_ca_file = server.ca_file();
//
// All servers of a test process share one self-signed certificate (IP:127.0.0.1, DNS:localhost), so one
// CA file trusts every instance; two instances still differ in port and so in origin.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nuvra::test {

class ServerThread;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct FakeReply {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string content_type = "text/plain";
    std::chrono::milliseconds delay{0};  // wait this long before answering
    // When not empty, the body is sent chunk by chunk, with `pause` between chunks.
    std::vector<std::string> chunks;
    std::chrono::milliseconds pause{0};
    // Answer "Range: bytes=a-b" / "bytes=a-" with 206 and that slice of `body`.
    bool honour_range = false;
    // Announce the whole `body` in Content-Length, send only its first `cut_after` bytes, then drop the
    // connection.
    std::optional<std::size_t> cut_after;

    static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
    static FakeReply json(int status, const nlohmann::json& body);
    static FakeReply redirect(int status, std::string location);
    static FakeReply delayed(std::chrono::milliseconds delay, FakeReply reply);
    static FakeReply stream(std::vector<std::string> chunks, std::chrono::milliseconds pause,
                            std::string content_type = "text/event-stream");
    static FakeReply ranged(std::string body, std::string content_type = "application/octet-stream");
    static FakeReply cut(int status, std::string body, std::size_t sent, std::string content_type);
};

struct ReceivedPart {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
};

struct ReceivedRequest {
    std::string method;
    std::string path;   // without the query
    std::string query;  // raw, without '?'
    HeaderList headers;
    std::string body;
    std::vector<ReceivedPart> parts;  // multipart/form-data parts, by name

    // First value of a header, name in any case.
    std::optional<std::string> header(std::string_view name) const;
    const ReceivedPart* part(std::string_view name) const;
};

class FakeHttpsServer {
  public:
    enum class Scheme { Https, Http };
    using Handler = std::function<FakeReply(const ReceivedRequest&)>;

    explicit FakeHttpsServer(Scheme scheme = Scheme::Https);
    ~FakeHttpsServer();
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;                    // "https://127.0.0.1:PORT"
    std::string url(std::string_view path) const;  // origin() + path
    static const std::filesystem::path& ca_file();

    // Replies for METHOD + path: queued ones are used once each, in order; then the default, if any;
    // otherwise 404. The path is matched without its query.
    void enqueue(std::string method, std::string path, FakeReply reply);
    void set_default(std::string method, std::string path, FakeReply reply);
    void set_handler(std::string method, std::string path, Handler handler);

    std::vector<ReceivedRequest> requests() const;
    std::size_t request_count() const;
    // Waits (bounded) until at least `count` requests have arrived.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  private:
    void handle(const httplib::Request& request, httplib::Response& response);
    FakeReply next_reply(const ReceivedRequest& received);
    // Sleeps unless the server is stopping; false when it is.
    bool pause(std::chrono::milliseconds duration);

    Scheme scheme_;
    std::unique_ptr<httplib::Server> server_;
    std::unique_ptr<ServerThread> serving_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, std::deque<FakeReply>> queued_;
    std::map<std::string, Handler> defaults_;
    std::vector<ReceivedRequest> received_;
};

}  // namespace nuvra::test
