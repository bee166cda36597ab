#include "daemon/core/blocking_pool.hpp"

#include <pthread.h>

#include <algorithm>

namespace velk {

namespace detail {
void pool_job_queued(BlockingPool& pool) {
    pool.waiting_.fetch_add(1);
    pool.queued();
}
void pool_job_started(BlockingPool& pool) {
    pool.running_.fetch_add(1);
    pool.waiting_.fetch_sub(1);
}
void pool_job_finished(BlockingPool& pool) { pool.running_.fetch_sub(1); }
}  // namespace detail

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {
    work_.emplace(context_.get_executor());
    std::lock_guard lock(mutex_);
    start_thread(true);
}

BlockingPool::~BlockingPool() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(live_);
    }
    work_.reset();
    context_.stop();
    for (auto& t : threads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
}

std::size_t BlockingPool::threads() const { return threads_.load(); }

void BlockingPool::queued() {
    // Each job waiting or running holds a thread; a job beyond them waits for one to free.
    if (waiting_.load() + running_.load() <= threads_.load()) return;
    std::lock_guard lock(mutex_);
    if (stopping_ || threads_.load() >= max_threads_ || waiting_.load() + running_.load() <= threads_.load()) return;
    start_thread(false);
}

void BlockingPool::start_thread(bool stays) {
    // Threads that have ended are joined here, so none is left unjoined for long.
    for (const auto id : std::exchange(ended_, {})) {
        auto it = std::find_if(live_.begin(), live_.end(), [id](const std::thread& t) { return t.get_id() == id; });
        if (it == live_.end()) continue;
        it->join();
        live_.erase(it);
    }
    threads_.fetch_add(1);
    try {
        live_.emplace_back([this, stays] { run_thread(stays); });
    } catch (...) {
        // No thread now: the jobs wait for those there are, as with a full pool.
        threads_.fetch_sub(1);
    }
}

void BlockingPool::run_thread(bool stays) {
    ::pthread_setname_np(::pthread_self(), "velk-pool");
    if (stays) {
        context_.run();
        return;
    }
    for (;;) {
        const std::size_t ran = context_.run_one_for(kIdleEnd);
        if (context_.stopped()) return;
        if (ran > 0) continue;
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        threads_.fetch_sub(1);
        // A job handed over meanwhile that found every thread counted (this one among them)
        // started none, and no other thread is free for it: this one stays.
        if (waiting_.load() + running_.load() > threads_.load()) {
            threads_.fetch_add(1);
            continue;
        }
        ended_.push_back(std::this_thread::get_id());
        return;
    }
}

}  // namespace velk
