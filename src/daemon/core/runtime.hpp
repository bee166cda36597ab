#pragma once
// Runtimes: an io_context driven by a fixed set of named threads, and the process-wide pool
// for blocking work (SQLite, process spawn, file I/O, libcurl), awaited with run_blocking.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "daemon/core/blocking_pool.hpp"
#include "util/awaitable.hpp"

namespace velk {

namespace asio = boost::asio;

class Runtime {
public:
    // When its threads start: now, or when something first asks for the context (a runtime
    // that may be given nothing to run then costs no thread).
    enum class Start { now, at_first_use };

    // Starts `threads` threads running the context, each named `thread_name` (at most 15 chars).
    // Throws velk::Error when a thread cannot be started (at the first use, from there).
    Runtime(std::string thread_name, unsigned threads, Start start = Start::now);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() {
        start_threads();
        return context_;
    }
    asio::io_context::executor_type executor() { return context().get_executor(); }
    // Whether its threads have started.
    bool started() const { return started_flag_.load(); }
    // Stops the context and joins its threads; tasks still pending are dropped.
    void shutdown();

private:
    void start_threads();

    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    const std::string thread_name_;
    const unsigned thread_count_;
    std::once_flag started_;
    std::atomic<bool> started_flag_{false};
    std::atomic<bool> shut_{false};
    std::vector<std::thread> threads_;
};

// Waits `d` on the caller's executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d);

// Threads a pool of busy threads gets: the processors the daemon may run on (under an affinity
// or a container's cpuset, fewer than the machine has), at least 2.
unsigned usable_cores();

// The shared pool for blocking calls.
BlockingPool& blocking_pool();

// Client connections each live on one of a set of single-threaded contexts (taken in turn): a
// connection's socket, loop and writer then hand work to each other on one thread instead of
// waking another.
asio::any_io_executor next_connection_executor();
// A session's output watchers (history capture, idle, prompt and URL detection) share one
// single-threaded context of another set, picked by `key`: a chunk of output then wakes one
// thread for all of them, not a thread each on the main runtime.
asio::any_io_executor session_watch_executor(std::size_t key);
// Cluster peer connections each live on one of a third set (taken in turn), apart from client
// traffic: on the control plane's two threads every heartbeat that came in woke the one thread
// from the other, a hand-off that cost a node of a hundred links more than the beat itself.
asio::any_io_executor next_peer_link_executor();
// The context of either set that the calling thread runs; empty on any other thread.
asio::any_io_executor this_thread_loop();
// On a connection's loop: `step` runs on it a moment later (within 50 ms), in one turn with the
// other steps deferred meanwhile; false, and `step` left as it was, on any other thread.
bool defer_on_this_loop(std::function<void()>& step);
// Whether `context` is one of the sets' contexts, each run by one thread.
bool runs_on_one_thread(const asio::io_context& context);
// Makes the connection and session-watch contexts, with their descriptors; each one's thread
// starts when it is first handed out.
void make_single_threaded_loops();
// The contexts of the sets whose threads run.
std::vector<asio::any_io_executor> single_threaded_executors();
// Stops the sets once the main runtime is down; the contexts themselves stay, so a late
// completion posted to one goes nowhere.
void stop_single_threaded_runtimes();

// Blocking jobs can outlive the runtime that awaits them (the daemon stops while a fetch or a
// child process is still running). Once the main runtime's threads have stopped and before it is
// destroyed, `close_blocking_results` makes later results go nowhere instead of into freed memory.
void close_blocking_results();
std::shared_mutex& blocking_results_gate();
bool blocking_results_closed();

// What must never be destroyed, since destroying it would reach a runtime that is gone: kept,
// and reachable (a leak checker sees it held, not lost), for the rest of the process.
namespace detail {
void keep_erased(std::shared_ptr<void> kept);
}
template <typename T>
void keep_for_the_process(T value) {
    detail::keep_erased(std::make_shared<T>(std::move(value)));
}

namespace detail {
template <typename Handler, typename Work, typename... Args>
void deliver_blocking_result(Handler& handler, Work& work, Args... args) {
    std::shared_lock lock(blocking_results_gate());
    if (blocking_results_closed()) {
        keep_for_the_process(std::move(handler));
        keep_for_the_process(std::move(work));
        return;
    }
    // The guard goes with the result and is let go on the caller's thread once it has resumed:
    // let go here, after the result was queued, it could reach a context whose owner had already
    // seen the caller finish and destroyed it (nor may the executor that queues it count as work).
    auto ex = asio::prefer(work.get_executor(), asio::execution::outstanding_work.untracked);
    asio::dispatch(ex, [handler = std::move(handler), work = std::move(work), ... args = std::move(args)]() mutable {
        std::move(handler)(std::move(args)...);
        work.reset();
    });
}
}  // namespace detail

// Runs `fn` on `where` (the blocking pool, or a strand over it that keeps jobs of one kind in
// order) and resumes the caller on its own executor with the result (or the exception `fn`
// threw). The result type must be default-constructible.
// Pass a named callable (`auto job = [..]{..}; co_await run_blocking(std::move(job));`).
template <typename Executor, typename Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking_on(Executor where, Fn fn) {
    using R = std::invoke_result_t<Fn>;
    // The initiation holds the callable on the heap, never a copy of it. It owns it until the job
    // runs: an awaitable never started (the co_await of a cancelled coroutine throws before it
    // starts) or a job the pool drops lets it go with itself.
    auto job = std::make_unique<Fn>(std::move(fn));
    if constexpr (std::is_void_v<R>) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
            [job = std::move(job), where](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(where,
                           [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                               std::exception_ptr ep;
                               try {
                                   (*job)();
                               } catch (...) {
                                   ep = std::current_exception();
                               }
                               job.reset();
                               detail::deliver_blocking_result(handler, work, ep);
                           });
            },
            asio::use_awaitable);
    } else {
        static_assert(std::is_default_constructible_v<R>, "run_blocking needs a default-constructible result");
        return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, R)>(
            [job = std::move(job), where](auto handler) mutable {
                auto work = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(where,
                           [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
                               std::exception_ptr ep;
                               R r{};
                               try {
                                   r = (*job)();
                               } catch (...) {
                                   ep = std::current_exception();
                               }
                               job.reset();
                               detail::deliver_blocking_result(handler, work, ep, std::move(r));
                           });
            },
            asio::use_awaitable);
    }
}

// Runs `fn` on the blocking pool; see run_blocking_on.
template <typename Fn>
asio::awaitable<std::invoke_result_t<Fn>> run_blocking(Fn fn) {
    return run_blocking_on(blocking_pool().get_executor(), std::move(fn));
}

}  // namespace velk
