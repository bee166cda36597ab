#pragma once
// Runs many small probe tasks with a bound on how many are in flight, so that a sweep never
// needs more descriptors than the daemon has.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velk::discovery {

inline constexpr std::size_t kMaxProbesInFlight = 256;

// job(i) for every i below `count`, at most `limit` at once; the results by index (a job that
// threw leaves its slot empty).
template <typename T, typename Job>
boost::asio::awaitable<std::vector<std::optional<T>>> run_bounded(std::size_t count, Job job,
                                                                  std::size_t limit = kMaxProbesInFlight) {
    namespace asio = boost::asio;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
        std::mutex m;
        std::size_t next = 0;
        std::size_t workers = 0;
        std::vector<std::optional<T>> results;
        Done done;
        Job job;
        Shared(asio::any_io_executor ex, std::size_t n, Job j) : results(n), done(ex, 1), job(std::move(j)) {}
    };
    if (count == 0) co_return std::vector<std::optional<T>>{};
    auto shared = std::make_shared<Shared>(ex, count, std::move(job));
    shared->workers = std::min(count, std::max<std::size_t>(limit, 1));
    const std::size_t workers = shared->workers;
    for (std::size_t w = 0; w < workers; ++w) {
        asio::co_spawn(
            ex,
            [shared, count]() -> asio::awaitable<void> {
                while (true) {
                    std::size_t i;
                    {
                        std::lock_guard lock(shared->m);
                        if (shared->next >= count) break;
                        i = shared->next++;
                    }
                    std::optional<T> r;
                    try {
                        r = co_await shared->job(i);
                    } catch (const std::exception&) {
                    }
                    std::lock_guard lock(shared->m);
                    shared->results[i] = std::move(r);
                }
                bool last;
                {
                    std::lock_guard lock(shared->m);
                    last = --shared->workers == 0;
                }
                if (last) shared->done.try_send(boost::system::error_code{});
            },
            asio::detached);
    }
    co_await shared->done.async_receive(asio::use_awaitable);
    co_return std::move(shared->results);
}

}  // namespace velk::discovery
