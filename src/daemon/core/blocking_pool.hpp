#pragma once
// The pool for blocking calls (SQLite, process spawn, file I/O, libcurl): an io_context whose
// threads come as work does. One thread stays for good (it also serves the timers set on the
// pool); more are started while every thread is taken, up to a bound, and each of those ends
// once it has had nothing to do for a second. An idle daemon then holds one pool thread, not
// sixteen, and a burst of blocking calls still finds a thread for each.
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velk {

class BlockingPool;

namespace detail {
// What the pool counts of each job: it has been handed over, it runs, it has run.
void pool_job_queued(BlockingPool& pool);
void pool_job_started(BlockingPool& pool);
void pool_job_finished(BlockingPool& pool);
}  // namespace detail

// An executor of the pool's context that counts the jobs given to it, so the pool knows when
// every thread is taken. Queries, requirements and preferences are the context's own.
template <typename Inner>
class BasicPoolExecutor {
public:
    BasicPoolExecutor(BlockingPool& pool, Inner inner) noexcept : pool_(&pool), inner_(std::move(inner)) {}

    template <typename Property>
    auto query(const Property& p) const noexcept(noexcept(boost::asio::query(std::declval<const Inner&>(), p)))
        -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
        return boost::asio::query(inner_, p);
    }

    template <typename Property>
    auto require(const Property& p) const
        -> BasicPoolExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
        return {*pool_, boost::asio::require(inner_, p)};
    }

    template <typename Property>
    auto prefer(const Property& p) const
        -> BasicPoolExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
        return {*pool_, boost::asio::prefer(inner_, p)};
    }

    template <typename Function>
    void execute(Function&& f) const {
        detail::pool_job_queued(*pool_);
        inner_.execute(Counted<std::decay_t<Function>>{pool_, std::forward<Function>(f)});
    }

    BlockingPool& pool() const noexcept { return *pool_; }

    friend bool operator==(const BasicPoolExecutor& a, const BasicPoolExecutor& b) noexcept {
        return a.pool_ == b.pool_ && a.inner_ == b.inner_;
    }
    friend bool operator!=(const BasicPoolExecutor& a, const BasicPoolExecutor& b) noexcept { return !(a == b); }

private:
    template <typename F>
    struct Counted {
        BlockingPool* pool;
        F f;
        void operator()() {
            detail::pool_job_started(*pool);
            struct Finished {
                BlockingPool* pool;
                ~Finished() { detail::pool_job_finished(*pool); }
            } finished{pool};
            f();
        }
    };

    BlockingPool* pool_;
    Inner inner_;
};

class BlockingPool {
public:
    using executor_type = BasicPoolExecutor<boost::asio::io_context::executor_type>;

    // At most `max_threads` threads, the first of which is started now and stays.
    explicit BlockingPool(std::size_t max_threads);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type get_executor() noexcept { return {*this, context_.get_executor()}; }
    boost::asio::io_context& context() noexcept { return context_; }

    // Threads running now.
    std::size_t threads() const;

    // How long a thread beyond the first waits for work before it ends.
    static constexpr std::chrono::seconds kIdleEnd{1};

private:
    friend void detail::pool_job_queued(BlockingPool&);
    friend void detail::pool_job_started(BlockingPool&);
    friend void detail::pool_job_finished(BlockingPool&);

    // A job came: one more thread when every one is taken, while the bound allows.
    void queued();
    void run_thread(bool stays);
    // Starts a thread; the mutex is held.
    void start_thread(bool stays);

    boost::asio::io_context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    const std::size_t max_threads_;
    // Jobs handed over and not yet started, and jobs running.
    std::atomic<std::size_t> waiting_{0};
    std::atomic<std::size_t> running_{0};
    std::atomic<std::size_t> threads_{0};
    mutable std::mutex mutex_;
    std::vector<std::thread> live_;
    std::vector<std::thread::id> ended_;  // threads that have ended, joined at the next start
    bool stopping_ = false;
};

}  // namespace velk
