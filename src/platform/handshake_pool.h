// Threads for the costly steps of TLS handshakes (a full handshake signs with the server's key),
// so that the event thread serves the other sessions meanwhile. A job's result goes back to the
// event thread through the job itself.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora {

class HandshakePool {
  public:
    explicit HandshakePool(int threads);
    // Jobs not yet begun are dropped; those running finish first.
    ~HandshakePool();
    HandshakePool(const HandshakePool&) = delete;
    HandshakePool& operator=(const HandshakePool&) = delete;

    void Run(std::function<void()> job);

  private:
    void Work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velmora
