#pragma once

// A signed-in cloud client of a loopback fake service whose model replies a test scripts, with the chat
// requests it received read back as JSON.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_client.hpp"
#include "host/credential_store.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

inline constexpr std::string_view kChatPath = "/api/cloud/model-call/chat";

class ModelService {
  public:
    ModelService() {
        (void)credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, "tok-1");
        auto created =
            CloudClient::create(credentials, CloudEndpoint{server.origin(), FakeHttpsServer::ca_file()});
        if (!created) throw std::runtime_error(created.error().display());
        client = std::move(*created);
    }

    // The next model reply carries `text` as its `output_text`.
    void reply_text(const std::string& text) { reply(nlohmann::json{{"output_text", text}}); }
    void reply(const nlohmann::json& body, int status = 200) {
        server.enqueue("POST", std::string(kChatPath), FakeReply::json(status, body));
    }

    // The bodies of the chat requests received so far, in order.
    std::vector<nlohmann::json> bodies() const {
        std::vector<nlohmann::json> out;
        for (const ReceivedRequest& request : server.requests())
            if (request.path == kChatPath) out.push_back(nlohmann::json::parse(request.body));
        return out;
    }

    std::vector<std::string> idempotency_keys() const {
        std::vector<std::string> out;
        for (const ReceivedRequest& request : server.requests())
            if (request.path == kChatPath) out.push_back(request.header("Idempotency-Key").value_or(""));
        return out;
    }

    TempHome home;
    FakeHttpsServer server;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<CloudClient> client;
};

// The smallest decision the contract accepts: a ready chat answer.
inline std::string chat_decision(const std::string& reply = "你好，有什么可以帮你？") {
    return nlohmann::json{
        {"route", "chat"}, {"ready", true}, {"needsVision", false}, {"confidence", 0.9}, {"reply", reply}}
        .dump();
}

}  // namespace nuvra::test
