#pragma once

// A fresh store and a signed-in cloud client of a loopback fake server, with a composer-drafts folder,
// a temp folder and test media made by ffmpeg.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/cloud_client.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "experience/experience.hpp"
#include "host/credential_store.hpp"
#include "store/experience_rows.hpp"
#include "store/store_fixture.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

inline ExperienceDraft sample_draft(std::string scenario = "退款纠纷") {
    return ExperienceDraft{std::move(scenario), "买家要求退款", "保住评分", {"核对订单", "协商补偿"}, "小件商品",
                           "抖音", std::nullopt, std::nullopt, {"售后"}};
}

// Runs ffmpeg to make a test file; false when ffmpeg is missing or fails.
inline bool make_media(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto made = process::run(argv, {}, std::chrono::seconds(60));
    return made && made->status.success();
}

// A colourful test picture of the given size.
inline bool make_picture(const std::filesystem::path& out, int width, int height) {
    return make_media({"-f", "lavfi", "-i", "testsrc=size=" + std::to_string(width) + "x" + std::to_string(height),
                       "-frames:v", "1", "-y", out.string()});
}

// A two-second clip with a sine tone and a title.
inline bool make_clip(const std::filesystem::path& out) {
    return make_media({"-f", "lavfi", "-i", "testsrc=size=640x360:rate=10", "-f", "lavfi", "-i", "sine", "-t", "2",
                       "-metadata", "title=客户张三的店铺", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
                       "-y", out.string()});
}

class ExperienceTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        auto created = CloudClient::create(credentials, CloudEndpoint{server.origin(), FakeHttpsServer::ca_file()});
        ASSERT_TRUE(created) << created.error().debug();
        cloud = *created;
        ASSERT_TRUE(credentials->set(CloudClient::kCredentialService, CloudClient::kCredentialAccount, "tok-1"));
        std::filesystem::create_directories(drafts());
        std::filesystem::create_directories(temp());
    }

    std::filesystem::path drafts() const { return dir_.path() / "workspaces" / "composer-drafts"; }
    std::filesystem::path temp() const { return dir_.path() / "temp"; }

    void stage(const std::string& task, ExperienceEmployeeRole role = ExperienceEmployeeRole::Legal) {
        auto staged = experience_rows::stage_experience_candidate(*store, {task, "u1", "e1", role, sample_draft(task)});
        ASSERT_TRUE(staged) << staged.error().display();
    }
    void terminal(const std::string& task) {
        auto done = experience_rows::record_experience_outcome(*store, task, ExperienceOutcome::Success, std::nullopt);
        ASSERT_TRUE(done && *done);
    }
    // Staged and made terminal one second after the one before.
    void eligible(const std::string& task) {
        clock.advance(std::chrono::seconds(1));
        stage(task);
        terminal(task);
    }
    std::string case_id(const std::string& task) {
        return value("SELECT source_case_id FROM experience_candidates WHERE task_id=?1", task);
    }
    std::string uploaded(const std::string& task) {
        return value("SELECT uploaded_at_ms IS NOT NULL FROM experience_candidates WHERE task_id=?1", task);
    }
    // The request paths the server received, in order.
    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : server.requests()) seen.push_back(request.method + " " + request.path);
        return seen;
    }

    TempHome home;
    FakeHttpsServer server;
    std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<CloudClient> cloud;
};

}  // namespace nuvra::test
