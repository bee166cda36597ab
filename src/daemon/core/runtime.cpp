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
#include "platform/priority.hpp"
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

Runtime::Runtime(std::string thread_name, unsigned threads, Start start)
    : thread_name_(std::move(thread_name)), thread_count_(threads) {
    make_reactor(context_);
    work_.emplace(context_.get_executor());
    if (start == Start::now) start_threads();
}

void Runtime::start_threads() {
    std::call_once(started_, [this] {
        if (shut_.load()) return;  // a context asked for after the shutdown runs nothing
        try {
            for (unsigned i = 0; i < thread_count_; ++i) {
                threads_.emplace_back([this] {
                    ::pthread_setname_np(::pthread_self(), thread_name_.substr(0, 15).c_str());
                    context_.run();
                });
            }
        } catch (const std::system_error& e) {
            shutdown();
            throw Error::with_context("failed to start " + thread_name_ + " threads", e);
        }
        started_flag_.store(true);
    });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    shut_.store(true);
    work_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
        else if (t.joinable())
            t.detach();
    }
    threads_.clear();
}

BlockingPool& blocking_pool() {
    // Up to as many threads as blocking calls that mostly wait (disk, network, child processes)
    // have needed at once.
    static BlockingPool* pool = [] {
        auto* p = new BlockingPool(16);
        // Timers are set on the pool too (a release of memory after a session ends).
        make_reactor(p->context());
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

// Single-threaded contexts handed out in turn or by key, each of whose threads starts at its
// first use (a daemon with no client runs no connection loop); made and never freed (see
// stop_single_threaded_runtimes). The contexts, with their descriptors, are all made up front:
// the room for sessions is reckoned from what the daemon holds besides them, which a loop made
// later would take from.
struct SingleThreadedRuntimes {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    // Whether each context's thread runs; set under the mutex, read without it.
    std::unique_ptr<std::atomic<bool>[]> running;
    std::mutex mutex;  // over starting a thread and over the stop
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    const char* thread_name;
    // Each thread may take an allocation cache of its own while busy (see ThreadCache).
    bool cached;
    bool stopped = false;

    SingleThreadedRuntimes(const char* name, unsigned count, bool with_cache)
        : running(new std::atomic<bool>[count]), thread_name(name), cached(with_cache) {
        for (unsigned i = 0; i < count; ++i) {
            contexts.push_back(std::make_unique<asio::io_context>(1));
            make_reactor(*contexts.back());
            work.push_back(asio::make_work_guard(*contexts.back()));
            running[i].store(false);
        }
    }

    asio::io_context& context_at(std::size_t i) {
        i %= contexts.size();
        auto& ctx = *contexts[i];
        if (running[i].load(std::memory_order_acquire)) return ctx;
        std::lock_guard lock(mutex);
        // Once stopped, a loop not started runs no thread: what is posted to it goes nowhere.
        if (running[i].load(std::memory_order_relaxed) || stopped) return ctx;
        try {
            threads.emplace_back([ctx = &ctx, name = thread_name, with_cache = cached] {
                ::pthread_setname_np(::pthread_self(), name);
                // A keystroke woken on a processor a build holds is echoed now, not at its tick.
                platform::prefer_short_turns();
                t_own_context = ctx;
                t_connection_loop = with_cache;
                std::optional<ThreadCache> cache;
                std::optional<DeferredSteps> deferred;
                if (with_cache) {
                    cache.emplace(*ctx);
                    t_deferred = &deferred.emplace(*ctx);
                }
                ctx->run();
                t_deferred = nullptr;
            });
        } catch (const std::system_error&) {
            // No thread for another loop: the work shares one that runs already.
            for (std::size_t j = 0; j < contexts.size(); ++j)
                if (running[j].load(std::memory_order_relaxed)) return *contexts[j];
            throw;
        }
        running[i].store(true, std::memory_order_release);
        return ctx;
    }

    asio::any_io_executor at(std::size_t i) { return context_at(i).get_executor(); }

    // The contexts whose threads run.
    std::vector<asio::io_context*> started() const {
        std::vector<asio::io_context*> out;
        for (std::size_t i = 0; i < contexts.size(); ++i)
            if (running[i].load(std::memory_order_acquire)) out.push_back(contexts[i].get());
        return out;
    }

    void stop() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex);
            if (stopped) return;
            stopped = true;
            for (auto& context : contexts) context->stop();
            running.swap(threads);
        }
        for (auto& t : running) {
            if (t.joinable() && t.get_id() != std::this_thread::get_id())
                t.join();
            else if (t.joinable())
                t.detach();
        }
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

SingleThreadedRuntimes& connection_runtimes() {
    std::call_once(g_connection_runtimes_made,
                   [] { g_connection_runtimes.store(new SingleThreadedRuntimes("velk-conn", usable_cores(), true)); });
    return *g_connection_runtimes.load();
}

SingleThreadedRuntimes& watch_runtimes() {
    std::call_once(g_watch_runtimes_made, [] {
        g_watch_runtimes.store(new SingleThreadedRuntimes("velk-watch", std::max(2u, usable_cores() / 2), false));
    });
    return *g_watch_runtimes.load();
}

}  // namespace

void make_single_threaded_loops() {
    connection_runtimes();
    watch_runtimes();
}

asio::any_io_executor next_connection_executor() {
    auto& r = connection_runtimes();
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

asio::any_io_executor session_watch_executor(std::size_t key) { return watch_runtimes().at(key); }

asio::any_io_executor next_peer_link_executor() {
    std::call_once(g_peer_runtimes_made,
                   [] { g_peer_runtimes.store(new SingleThreadedRuntimes("velk-peer", 2, false)); });
    auto& r = *g_peer_runtimes.load();
    return r.at(r.next.fetch_add(1, std::memory_order_relaxed));
}

std::vector<asio::any_io_executor> single_threaded_executors() {
    std::vector<asio::any_io_executor> all;
    for (auto* runtimes : {g_connection_runtimes.load(), g_watch_runtimes.load(), g_peer_runtimes.load()})
        if (runtimes)
            for (auto* context : runtimes->started()) all.push_back(context->get_executor());
    return all;
}

bool runs_on_one_thread(const asio::io_context& context) {
    for (auto* runtimes : {g_connection_runtimes.load(), g_watch_runtimes.load(), g_peer_runtimes.load()})
        if (runtimes)
            for (const auto& own : runtimes->contexts)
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
