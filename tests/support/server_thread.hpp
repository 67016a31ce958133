#pragma once

#include <chrono>
#include <thread>

#include <httplib.h>

namespace nuvra::test {

// Runs a bound httplib server on a thread of its own until the object goes, so a test that returns early
// (a failed ASSERT) still stops and joins it instead of ending the process with a joinable thread.
class ServerThread {
  public:
    explicit ServerThread(httplib::Server& server) : server_(server), thread_([&server] { server.listen_after_bind(); }) {
        // stop() does nothing to a server that has not begun listening: wait for it, so the destructor's
        // stop always takes.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ServerThread() {
        server_.stop();
        thread_.join();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

  private:
    httplib::Server& server_;
    std::thread thread_;
};

}  // namespace nuvra::test
