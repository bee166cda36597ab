#pragma once
// Runs many small probe tasks with a bound on how many are in flight, so that a sweep never
// needs more descriptors than the daemon has.
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/core/task_scope.hpp"

namespace velk::discovery {

inline constexpr std::size_t kMaxProbesInFlight = 256;

// job(i) for every i below `count`, at most `limit` at once; the results by index (a job that
// threw leaves its slot empty).
template <typename T, typename Job>
boost::asio::awaitable<std::vector<std::optional<T>>> run_bounded(std::size_t count, Job job,
                                                                  std::size_t limit = kMaxProbesInFlight) {
    namespace asio = boost::asio;
    if (count == 0) co_return std::vector<std::optional<T>>{};
    // The workers take turns on one strand: the next index and the results need no lock.
    struct Shared {
        std::size_t next = 0;
        std::vector<std::optional<T>> results;
        Job job;
        Shared(std::size_t n, Job j) : results(n), job(std::move(j)) {}
    };
    auto shared = std::make_shared<Shared>(count, std::move(job));
    auto work = [](std::shared_ptr<Shared> shared, std::size_t count) -> asio::awaitable<void> {
        while (shared->next < count) {
            const std::size_t i = shared->next++;
            std::optional<T> r;
            try {
                r = co_await shared->job(i);
            } catch (const std::exception&) {
            }
            shared->results[i] = std::move(r);
        }
    };
    const auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    TaskScope workers;
    // A sweep given up (its caller cancelled) ends its probes with it.
    struct CancelOnExit {
        TaskScope& workers;
        ~CancelOnExit() { workers.cancel(); }
    } cancel_on_exit{workers};
    const std::size_t n = std::min(count, std::max<std::size_t>(limit, 1));
    for (std::size_t w = 0; w < n; ++w) workers.spawn(strand, work(shared, count), TaskScope::Work::request);
    workers.close();
    co_await workers.join();
    co_return std::move(shared->results);
}

}  // namespace velk::discovery
