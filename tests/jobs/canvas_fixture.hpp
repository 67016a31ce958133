#pragma once

#include <gtest/gtest.h>

#include "cloud/cloud_client.hpp"
#include "jobs/canvas_connector.hpp"
#include "store/task_engine.hpp"
#include "support/fake_https_server.hpp"
#include "support/temp_home.hpp"

namespace nuvra::test {

// A connector of a loopback fake server, with its own store, temp and workspaces directories.
class CanvasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = TaskStore::open(dir.path() / "nuvra.db");
        ASSERT_TRUE(opened) << opened.error().display();
        store = *opened;
        auto created = CanvasConnector::with_base_and_scope(server.url("/api/v1/canvas//"), dir.path() / "temp",
                                                            dir.path() / "workspaces", scope, FakeHttpsServer::ca_file());
        ASSERT_TRUE(created) << created.error().display();
        connector = *created;
    }

    std::string staged_path(std::string_view task, std::string_view key) const {
        return CanvasConnector::download_part_path(dir.path() / "temp", task, key)->string();
    }

    TempDir dir;
    FakeHttpsServer server;
    std::shared_ptr<SharedBillingScope> scope = std::make_shared<SharedBillingScope>();
    std::shared_ptr<TaskStore> store;
    std::shared_ptr<CanvasConnector> connector;
};

}  // namespace nuvra::test
