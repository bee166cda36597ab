#include "daemon/core/runtime.hpp"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "util/error.hpp"

namespace velk {

Runtime::Runtime(std::string thread_name, unsigned threads) {
    work_.emplace(context_.get_executor());
    try {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this, thread_name] {
                ::pthread_setname_np(::pthread_self(), thread_name.substr(0, 15).c_str());
                context_.run();
            });
        }
    } catch (const std::system_error& e) {
        shutdown();
        throw Error::with_context("failed to start " + thread_name + " threads", e);
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
    threads_.clear();
}

asio::thread_pool& blocking_pool() {
    // Sized for blocking calls that mostly wait (disk, network, child processes).
    static asio::thread_pool* pool = new asio::thread_pool(16);
    return *pool;
}

namespace {
std::atomic<bool> g_blocking_results_closed{false};

struct ConnectionRuntimes {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    std::once_flag stopped;

    ConnectionRuntimes() {
        const unsigned count = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            work.push_back(asio::make_work_guard(*contexts.back()));
        }
        for (auto& context : contexts) {
            threads.emplace_back([ctx = context.get()] {
                ::pthread_setname_np(::pthread_self(), "velk-conn");
                ctx->run();
            });
        }
    }
};

// Made at the first connection; never freed (see stop_connection_runtimes).
std::once_flag g_connection_runtimes_made;
std::atomic<ConnectionRuntimes*> g_connection_runtimes{nullptr};
}  // namespace

asio::any_io_executor next_connection_executor() {
    std::call_once(g_connection_runtimes_made, [] { g_connection_runtimes.store(new ConnectionRuntimes); });
    auto& r = *g_connection_runtimes.load();
    return r.contexts[r.next.fetch_add(1, std::memory_order_relaxed) % r.contexts.size()]->get_executor();
}

void stop_connection_runtimes() {
    auto* runtimes = g_connection_runtimes.load();
    if (!runtimes) return;
    auto& r = *runtimes;
    std::call_once(r.stopped, [&r] {
        for (auto& context : r.contexts) context->stop();
        for (auto& t : r.threads) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        }
    });
}

std::shared_mutex& blocking_results_gate() {
    static auto* gate = new std::shared_mutex;
    return *gate;
}

bool blocking_results_closed() { return g_blocking_results_closed.load(); }

void close_blocking_results() {
    // Waits for a delivery in progress, so none is half-way when the runtime goes.
    std::unique_lock lock(blocking_results_gate());
    g_blocking_results_closed.store(true);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velk
