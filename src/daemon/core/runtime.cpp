#include "daemon/core/runtime.hpp"

#include <pthread.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>

#include "daemon/core/thread_cache.hpp"
#include "platform/host_probe.hpp"
#include "util/error.hpp"

namespace velk {

namespace {

// A context makes its reactor (epoll and its wake-up descriptors) at its first timer or socket.
// Made then, while a flood holds every descriptor, its failure would end the process: it is made
// with the context instead.
template <typename Context>
void make_reactor(Context& context) {
    asio::steady_timer first_timer(context.get_executor());
}

}  // namespace

Runtime::Runtime(std::string thread_name, unsigned threads) {
    make_reactor(context_);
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
    static asio::thread_pool* pool = [] {
        auto* p = new asio::thread_pool(16);
        // Timers are set on the pool too (a release of memory after a session ends).
        make_reactor(*p);
        return p;
    }();
    return *pool;
}

namespace {
std::atomic<bool> g_blocking_results_closed{false};

thread_local asio::io_context* t_own_context = nullptr;
thread_local bool t_connection_loop = false;

// How long a connection's loop holds the steps deferred to it: one timer's turn for all the
// steps of that window, so a keystroke's step ends with its echo sent and no other thread woken.
// Long enough that the turn seldom falls inside a keystroke's way (a few hundred keystrokes at
// the fastest typing), which it did in one keystroke of eight at 2 ms.
constexpr std::chrono::milliseconds kDeferredWindow{50};

// The steps a connection's loop runs once its window is over; lives as long as the loop runs.
struct DeferredSteps {
    explicit DeferredSteps(asio::io_context& context) : timer(context) {}
    asio::steady_timer timer;
    std::vector<std::function<void()>> steps;

    void add(std::function<void()> step) {
        steps.push_back(std::move(step));
        if (steps.size() > 1) return;
        timer.expires_after(kDeferredWindow);
        timer.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            for (auto& s : std::exchange(steps, {})) s();
        });
    }
};
thread_local DeferredSteps* t_deferred = nullptr;

// Single-threaded contexts handed out in turn or by key; made at first use and never freed (see
// stop_single_threaded_runtimes).
struct SingleThreadedRuntimes {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    std::once_flag stopped;

    // `cached`: each thread may take an allocation cache of its own while busy (see ThreadCache).
    SingleThreadedRuntimes(const char* thread_name, unsigned count, bool cached) {
        for (unsigned i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            make_reactor(*contexts.back());
            work.push_back(asio::make_work_guard(*contexts.back()));
        }
        for (auto& context : contexts) {
            threads.emplace_back([ctx = context.get(), thread_name, cached] {
                ::pthread_setname_np(::pthread_self(), thread_name);
                t_own_context = ctx;
                t_connection_loop = cached;
                std::optional<ThreadCache> cache;
                std::optional<DeferredSteps> deferred;
                if (cached) {
                    cache.emplace(*ctx);
                    t_deferred = &deferred.emplace(*ctx);
                }
                ctx->run();
                t_deferred = nullptr;
            });
        }
    }

    asio::any_io_executor at(std::size_t i) { return contexts[i % contexts.size()]->get_executor(); }

    void stop() {
        std::call_once(stopped, [this] {
            for (auto& context : contexts) context->stop();
            for (auto& t : threads) {
                if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
            }
        });
    }
};

}  // namespace

unsigned usable_cores() { return std::max(2u, platform::usable_cpu_count()); }

namespace {

std::once_flag g_connection_runtimes_made;
std::atomic<SingleThreadedRuntimes*> g_connection_runtimes{nullptr};
std::once_flag g_watch_runtimes_made;
std::atomic<SingleThreadedRuntimes*> g_watch_runtimes{nullptr};
std::once_flag g_peer_runtimes_made;
std::atomic<SingleThreadedRuntimes*> g_peer_runtimes{nullptr};
}  // namespace

asio::any_io_executor next_connection_executor() {
    std::call_once(g_connection_runtimes_made,
                   [] { g_connection_runtimes.store(new SingleThreadedRuntimes("velk-conn", usable_cores(), true)); });
    auto& r = *g_connection_runtimes.load();
    return r.at(r.next.fetch_add(1, std::memory_order_relaxed));
}

asio::any_io_executor this_thread_loop() {
    return t_own_context ? asio::any_io_executor(t_own_context->get_executor()) : asio::any_io_executor();
}

bool defer_on_this_loop(std::function<void()>& step) {
    if (!t_connection_loop || !t_deferred) return false;
    t_deferred->add(std::move(step));
    return true;
}

asio::any_io_executor session_watch_executor(std::size_t key) {
    std::call_once(g_watch_runtimes_made,
                   [] { g_watch_runtimes.store(new SingleThreadedRuntimes("velk-watch", std::max(2u, usable_cores() / 2), false)); });
    return g_watch_runtimes.load()->at(key);
}

asio::any_io_executor next_peer_link_executor() {
    std::call_once(g_peer_runtimes_made, [] { g_peer_runtimes.store(new SingleThreadedRuntimes("velk-peer", 2, false)); });
    auto& r = *g_peer_runtimes.load();
    return r.at(r.next.fetch_add(1, std::memory_order_relaxed));
}

std::vector<asio::any_io_executor> single_threaded_executors() {
    next_connection_executor();
    session_watch_executor(0);
    std::vector<asio::any_io_executor> all;
    for (auto* runtimes : {g_connection_runtimes.load(), g_watch_runtimes.load(), g_peer_runtimes.load()})
        if (runtimes)
            for (auto& context : runtimes->contexts) all.push_back(context->get_executor());
    return all;
}

bool runs_on_one_thread(const asio::io_context& context) {
    for (auto* runtimes : {g_connection_runtimes.load(), g_watch_runtimes.load(), g_peer_runtimes.load()})
        if (runtimes)
            for (auto& own : runtimes->contexts)
                if (own.get() == &context) return true;
    return false;
}

void stop_single_threaded_runtimes() {
    for (auto* runtimes : {g_connection_runtimes.load(), g_watch_runtimes.load(), g_peer_runtimes.load()})
        if (runtimes) runtimes->stop();
}

std::shared_mutex& blocking_results_gate() {
    static auto* gate = new std::shared_mutex;
    return *gate;
}

bool blocking_results_closed() { return g_blocking_results_closed.load(); }

void detail::keep_erased(std::shared_ptr<void> kept) {
    static auto* mutex = new std::mutex;
    static auto* all = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(*mutex);
    all->push_back(std::move(kept));
}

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
