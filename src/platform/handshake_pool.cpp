// Jobs still queued when the pool is destroyed are dropped unrun; running ones are waited for.
#include "platform/handshake_pool.h"

#include <utility>

namespace velmora {

// Each thread runs Work until the destructor sets stopping_. A pool built with zero threads still
// accepts jobs through Run but never runs them.
HandshakePool::HandshakePool(int threads) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

HandshakePool::~HandshakePool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void HandshakePool::Run(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void HandshakePool::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers spurious wakeups. stopping_ is tested before the queue, so a
            // woken thread exits even if jobs remain; the destructor has already emptied the
            // queue.
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs outside the lock, so other threads can take jobs and Run can queue new ones
        // while it runs.
        job();
    }
}

}  // namespace velmora
