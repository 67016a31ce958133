// The cost of CloudClient::chat against the local cloud stand-in, next to a bare libcurl POST of the same
// body with the same headers to the same endpoint in the same run. Both reuse one idempotency key, so the
// stand-in answers both from its stored reply and the difference is the client's own work.
//
// Run from the build tree: ./bench/cloud_bench (it starts its own stand-in and uses a temporary HOME).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "cloud/cloud_client.hpp"
#include "host/credential_store.hpp"
#include "support/local_cloud.hpp"
#include "support/temp_home.hpp"

namespace {

using Json = nlohmann::json;

constexpr const char* kTaskId = "bench-task-1";

// The stand-in, a temporary HOME and a signed-in client; main owns it, so the stand-in stops however
// the run ends.
struct Setup {
    nuvra::test::TempHome home;
    nuvra::test::LocalCloud cloud;
    std::string token;
    std::shared_ptr<nuvra::CloudClient> client;
    nuvra::CloudModelRequest request;

    Setup() {
        auto credentials = std::make_shared<nuvra::MemoryCredentialStore>();
        client = cloud.client(credentials);
        auto registered = client->post_public("/cloud/auth/register", {{"email", "bench@example.com"},
                                                                      {"password", "bench-password"},
                                                                      {"name", nullptr},
                                                                      {"agreement_accepted", true},
                                                                      {"agreement_version", "2026-08-v2"}});
        if (!registered) throw std::runtime_error(registered.error().display());
        token = registered->at("token").get<std::string>();
        (void)credentials->set(nuvra::CloudClient::kCredentialService, nuvra::CloudClient::kCredentialAccount, token);

        request.model = "gemini-3.8-flash";
        request.prompt = std::string(2000, 'x');
        request.task_id = kTaskId;
        request.extra_payload = Json{{"temperature", 0}};
        if (!client->chat(request)) throw std::runtime_error("the first chat failed");
    }
};

Setup* running = nullptr;

void BM_CloudClientChat(benchmark::State& state) {
    Setup& s = *running;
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
    Setup& s = *running;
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
    try {
        Setup setup;
        running = &setup;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        running = nullptr;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cloud_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
