// The cost of CloudClient::chat against the local cloud stand-in, next to a bare libcurl POST of the same
// body with the same headers to the same endpoint in the same run. Both reuse one idempotency key, so the
// stand-in answers both from its stored reply and the difference is the client's own work.
//
// Run from the build tree: ./bench/cloud_bench (it starts its own stand-in and uses a temporary HOME).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloud/cloud_client.hpp"
#include "common/process.hpp"
#include "host/credential_store.hpp"

namespace {

using Json = nlohmann::json;

constexpr const char* kTaskId = "bench-task-1";

struct Setup {
    std::filesystem::path home;
    std::unique_ptr<nuvra::process::Child> cloud;
    std::string origin;
    std::string token;
    std::shared_ptr<nuvra::CloudClient> client;
    nuvra::CloudModelRequest request;
};

Setup& setup() {
    static Setup* instance = [] {
        auto* s = new Setup;
        std::string pattern = (std::filesystem::temp_directory_path() / "nuvra-cloud-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no temporary directory");
        s->home = pattern;
        setenv("HOME", pattern.c_str(), 1);

        auto child = nuvra::process::Child::spawn({.argv = {NUVRA_LOCAL_CLOUD_EXE, "--listen", "127.0.0.1:0", "--state",
                                                            (s->home / "cloud").string()},
                                                   .stdin_mode = nuvra::process::Stdio::Null});
        if (!child) throw std::runtime_error("cannot start the local cloud");
        s->cloud = std::make_unique<nuvra::process::Child>(std::move(*child));
        auto line = s->cloud->read_line(std::chrono::seconds(20));
        if (!line) throw std::runtime_error("the local cloud printed no URL");
        s->origin = line->substr(line->find('=') + 1);

        auto credentials = std::make_shared<nuvra::MemoryCredentialStore>();
        auto client = nuvra::CloudClient::create(credentials, {s->origin, NUVRA_LOCAL_CLOUD_CA});
        if (!client) throw std::runtime_error(client.error().display());
        s->client = *client;
        auto registered = s->client->post_public("/cloud/auth/register", {{"email", "bench@example.com"},
                                                                         {"password", "bench-password"},
                                                                         {"name", nullptr},
                                                                         {"agreement_accepted", true},
                                                                         {"agreement_version", "2026-08-v2"}});
        if (!registered) throw std::runtime_error(registered.error().display());
        s->token = registered->at("token").get<std::string>();
        (void)credentials->set(nuvra::CloudClient::kCredentialService, nuvra::CloudClient::kCredentialAccount, s->token);

        s->request.model = "gemini-3.8-flash";
        s->request.prompt = std::string(2000, 'x');
        s->request.task_id = kTaskId;
        s->request.extra_payload = Json{{"temperature", 0}};
        if (!s->client->chat(s->request)) throw std::runtime_error("the first chat failed");
        return s;
    }();
    return *instance;
}

void BM_CloudClientChat(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto reply = s.client->chat(s.request);
        if (!reply) state.SkipWithError(reply.error().display().c_str());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_CloudClientChat)->UseRealTime()->MinTime(3.0);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
    Setup& s = setup();
    const std::string url = s.client->api_base() + std::string(nuvra::CloudClient::kChatPath);
    const std::string body = s.request.chat_body().dump();
    const std::string authorization = "Authorization: Bearer " + s.token;
    const std::string key = std::string("Idempotency-Key: ") + kTaskId;
    for (auto _ : state) {
        CURL* easy = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, authorization.c_str());
        headers = curl_slist_append(headers, "X-Nuvra-Billing-Scope: personal");
        headers = curl_slist_append(headers, key.c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        std::string reply;
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        curl_easy_setopt(easy, CURLOPT_CAINFO, NUVRA_LOCAL_CLOUD_CA);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("POST failed");
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_BareCurlPost)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(setup().home, ignored);
    return 0;
}
