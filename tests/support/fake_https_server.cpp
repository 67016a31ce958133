#include "support/fake_https_server.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "loopback_server.hpp"
#include "support/server_thread.hpp"

namespace nuvra::test {

namespace {

// ---------------------------------------------------------------- the shared certificate

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake server: " + what);
}

void add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) fail("cannot add a certificate extension");
}

void write_pem(const std::filesystem::path& path, const std::function<int(FILE*)>& writer) {
    std::unique_ptr<FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file || writer(file.get()) != 1) fail("cannot write " + path.string());
}

// A P-256 key and a self-signed certificate valid for 127.0.0.1 and localhost, written as PEM files.
struct Identity {
    std::filesystem::path directory;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;

    Identity() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvra-fake-https-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("cannot create a temporary directory");
        directory = pattern;
        cert_file = directory / "cert.pem";
        key_file = directory / "key.pem";

        std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
        if (!key) fail("cannot generate a key");
        std::unique_ptr<X509, CertFree> cert(X509_new());
        if (!cert) fail("cannot create a certificate");
        X509_set_version(cert.get(), X509_VERSION_3);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() >> 1));
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert.get(), name);
        add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), NID_subject_key_identifier, "hash");
        add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign the certificate");

        write_pem(cert_file, [&](FILE* file) { return PEM_write_X509(file, cert.get()); });
        write_pem(key_file, [&](FILE* file) {
            return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }

    ~Identity() {
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
};

const Identity& identity() {
    static const Identity shared;
    return shared;
}

// ---------------------------------------------------------------- requests and replies

std::string key_for(std::string_view method, std::string_view path) {
    return std::string(method) + " " + std::string(path);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

ReceivedRequest record(const httplib::Request& request) {
    ReceivedRequest received;
    received.method = request.method;
    received.path = request.path;
    if (auto mark = request.target.find('?'); mark != std::string::npos) {
        received.query = request.target.substr(mark + 1);
    }
    for (const auto& [name, value] : request.headers) received.headers.emplace_back(name, value);
    received.body = request.body;
    for (const auto& [name, file] : request.files) {
        received.parts.push_back(ReceivedPart{file.name, file.filename, file.content_type, file.content});
    }
    return received;
}

// "bytes=a-b" or "bytes=a-" against a body of `size` bytes; nullopt when unusable.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(std::string_view value, std::size_t size) {
    if (!value.starts_with("bytes=")) return std::nullopt;
    value.remove_prefix(6);
    auto dash = value.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::size_t first = 0;
    auto start = value.substr(0, dash);
    if (std::from_chars(start.data(), start.data() + start.size(), first).ec != std::errc())
        return std::nullopt;
    std::size_t last = size - 1;
    if (auto end = value.substr(dash + 1); !end.empty()) {
        if (std::from_chars(end.data(), end.data() + end.size(), last).ec != std::errc()) return std::nullopt;
    }
    if (first >= size || last < first) return std::nullopt;
    return std::pair{first, std::min(last, size - 1)};
}

}  // namespace

// ---------------------------------------------------------------- FakeReply

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    return text(status, body.dump(), "application/json");
}

FakeReply FakeReply::redirect(int status, std::string location) {
    FakeReply reply;
    reply.status = status;
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

FakeReply FakeReply::delayed(std::chrono::milliseconds delay, FakeReply reply) {
    reply.delay = delay;
    return reply;
}

FakeReply FakeReply::stream(std::vector<std::string> chunks, std::chrono::milliseconds pause,
                            std::string content_type) {
    FakeReply reply;
    reply.chunks = std::move(chunks);
    reply.pause = pause;
    reply.content_type = std::move(content_type);
    return reply;
}

FakeReply FakeReply::ranged(std::string body, std::string content_type) {
    FakeReply reply = text(200, std::move(body), std::move(content_type));
    reply.honour_range = true;
    return reply;
}

FakeReply FakeReply::cut(int status, std::string body, std::size_t sent, std::string content_type) {
    FakeReply reply = text(status, std::move(body), std::move(content_type));
    reply.cut_after = sent;
    return reply;
}

// ---------------------------------------------------------------- ReceivedRequest

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

const ReceivedPart* ReceivedRequest::part(std::string_view name) const {
    for (const auto& part : parts) {
        if (part.name == name) return &part;
    }
    return nullptr;
}

// ---------------------------------------------------------------- FakeHttpsServer

FakeHttpsServer::FakeHttpsServer(Scheme scheme) : scheme_(scheme) {
    if (scheme_ == Scheme::Https) {
        const Identity& id = identity();
        server_ = std::make_unique<httplib::SSLServer>(id.cert_file.c_str(), id.key_file.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) fail("the server did not accept its certificate");

    httplib::Server::Handler handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    stand_in::own_the_port(*server_);
    stand_in::keep_connections_until_answered(*server_);

    int port = server_->bind_to_any_port("127.0.0.1");
    if (port <= 0) fail("cannot bind 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    serving_ = std::make_unique<ServerThread>(*server_);
}

FakeHttpsServer::~FakeHttpsServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    serving_.reset();
}

std::string FakeHttpsServer::origin() const {
    return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHttpsServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

const std::filesystem::path& FakeHttpsServer::ca_file() {
    return identity().cert_file;
}

void FakeHttpsServer::enqueue(std::string method, std::string path, FakeReply reply) {
    std::lock_guard lock(mutex_);
    queued_[key_for(method, path)].push_back(std::move(reply));
}

void FakeHttpsServer::set_default(std::string method, std::string path, FakeReply reply) {
    set_handler(std::move(method), std::move(path), [reply](const ReceivedRequest&) { return reply; });
}

void FakeHttpsServer::set_handler(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(mutex_);
    defaults_[key_for(method, path)] = std::move(handler);
}

std::vector<ReceivedRequest> FakeHttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t FakeHttpsServer::request_count() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

bool FakeHttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

bool FakeHttpsServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, duration, [this] { return stopping_; });
}

FakeReply FakeHttpsServer::next_reply(const ReceivedRequest& received) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        received_.push_back(received);
        // HEAD is answered like GET (the library drops the body) unless scripted on its own.
        auto key = key_for(received.method, received.path);
        auto scripted = [&](const std::string& k) {
            auto queue = queued_.find(k);
            return (queue != queued_.end() && !queue->second.empty()) || defaults_.contains(k);
        };
        if (received.method == "HEAD" && !scripted(key)) {
            key = key_for("GET", received.path);
        }
        if (auto queue = queued_.find(key); queue != queued_.end() && !queue->second.empty()) {
            FakeReply reply = std::move(queue->second.front());
            queue->second.pop_front();
            changed_.notify_all();
            return reply;
        }
        if (auto found = defaults_.find(key); found != defaults_.end()) handler = found->second;
    }
    changed_.notify_all();
    if (handler) return handler(received);
    return FakeReply::text(404, "no scripted reply for " + key_for(received.method, received.path));
}

void FakeHttpsServer::handle(const httplib::Request& request, httplib::Response& response) {
    ReceivedRequest received = record(request);
    FakeReply reply = next_reply(received);

    if (reply.delay.count() > 0 && !pause(reply.delay)) {
        response.status = 503;
        return;
    }
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);

    if (!reply.chunks.empty()) {
        const_cast<httplib::Request&>(request).ranges.clear();
        response.status = reply.status;
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(reply.chunks));
        auto pause_length = reply.pause;
        response.set_chunked_content_provider(
            reply.content_type, [this, chunks, pause_length](std::size_t, httplib::DataSink& sink) {
                for (std::size_t i = 0; i < chunks->size(); ++i) {
                    const std::string& chunk = (*chunks)[i];
                    if (i > 0 && pause_length.count() > 0 && !pause(pause_length)) return false;
                    if (!sink.is_writable() || !sink.write(chunk.data(), chunk.size())) return false;
                }
                sink.done();
                return true;
            });
        return;
    }

    if (reply.cut_after) {
        const_cast<httplib::Request&>(request).ranges.clear();
        response.status = reply.status;
        auto body = std::make_shared<std::string>(std::move(reply.body));
        const std::size_t sent = std::min(*reply.cut_after, body->size());
        response.set_content_provider(
            body->size(), reply.content_type, [body, sent](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // Refusing to go on makes the library close the connection with the body unfinished.
                if (offset >= sent) return false;
                return sink.write(body->data() + offset, std::min<std::size_t>(sent - offset, 65'536));
            });
        return;
    }

    if (reply.honour_range && request.has_header("Range")) {
        if (auto range = parse_range(request.get_header_value("Range"), reply.body.size())) {
            // Leaving the status unset lets the library answer 206 with Content-Range and the slice.
            (void)range;
            response.set_content(reply.body, reply.content_type);
            return;
        }
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(reply.body.size()));
        return;
    }

    // The scripted reply goes out as it is: the library would otherwise cut its body to a Range asked for.
    const_cast<httplib::Request&>(request).ranges.clear();
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type);
}

}  // namespace nuvra::test
