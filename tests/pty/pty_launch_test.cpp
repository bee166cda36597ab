/*
 * Drives the asynchronous launch of a terminal program through a blocking worker pool, with and
 * without a time limit. Each test builds a request, and launch() blocks until its coroutine has
 * ended, turning an exception into text to compare. The timeout test holds the pool's only worker
 * until the limit has passed, then frees it and watches the late program go.
 */
#include "daemon/pty/pty_launch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>

#include "support/pty_session.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk::pty {
namespace {
namespace asio = boost::asio;

// Runs one launch to completion on its own io_context; returns the handle or the error text.
struct Outcome {
    // Stays empty when the launch threw; error then holds the exception's text.
    std::optional<PtyHandle> handle;
    std::string error;
};

Outcome launch(asio::thread_pool& pool, PtySpawnRequest req, std::optional<std::chrono::milliseconds> limit) {
    asio::io_context io;
    Outcome out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Caught inside the coroutine because the detached token discards an escaping
            // exception, and its text would be lost.
            try {
                if (limit) {
                    out.handle.emplace(co_await spawn_pty_within(pool.get_executor(), std::move(req), *limit));
                } else {
                    out.handle.emplace(co_await spawn_pty_async(pool.get_executor(), std::move(req)));
                }
            } catch (const std::exception& e) {
                out.error = e.what();
            }
        },
        asio::detached);
    // The coroutine uses this function's locals by reference, so it has to finish before they go.
    io.run();
    return out;
}

PtySpawnRequest request(std::string command, std::vector<std::string> args, std::shared_ptr<int> token = nullptr) {
    PtySpawnRequest req;
    req.command = std::move(command);
    req.args = std::move(args);
    req.working_dir = "/tmp";
    req.executor = test::pty_test_loop();
    // The callback's copy of the token lives as long as the callback, which lets a test see when
    // the reader lets go of it.
    req.on_output = [token](std::string) {};
    return req;
}

TEST(PtyLaunch, ReturnsTheHandleOrTheSpawnErrorUnchanged) {
    asio::thread_pool pool(1);
    auto ok = launch(pool, request("sleep", {"100"}), std::nullopt);
    ASSERT_TRUE(ok.handle) << ok.error;
    EXPECT_TRUE(ok.handle->pid());
    kill_pty_tree(*ok.handle);
    start_pty_exit_watch(ok.handle->take_exit_watch(), [](auto) {});

    auto req = request("sh", {});
    req.working_dir = "/nonexistent-velk-dir";
    // The limit is generous so that the directory error, not the timeout, ends this launch.
    auto bad = launch(pool, std::move(req), std::chrono::milliseconds(60000));
    EXPECT_FALSE(bad.handle);
    EXPECT_EQ(bad.error, "working directory does not exist on this host: /nonexistent-velk-dir");
}

TEST(PtyLaunch, ALateLaunchTimesOutAndItsProgramIsKilledWhenItArrives) {
    asio::thread_pool pool(1);
    // Declared after the pool so that it is destroyed first: a broken promise also wakes the
    // worker, and the pool's destructor can then join.
    std::promise<void> release;
    // Occupies the only blocking worker, as a saturated pool would.
    asio::post(pool, [f = release.get_future()]() mutable { f.wait(); });

    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> reader_alive = token;
    // Moving the token leaves the request's callback as its sole owner; a copy kept here would
    // stop reader_alive from ever expiring.
    auto out = launch(pool, request("sleep", {"1000"}, std::move(token)), std::chrono::milliseconds(50));
    EXPECT_FALSE(out.handle);
    EXPECT_EQ(out.error, "PTY spawn timed out - system may be overloaded");

    release.set_value();
    // The launch still runs; its program is killed, so the terminal's reader sees the end.
    EXPECT_TRUE(test::wait_until([&] { return reader_alive.expired(); }));
    pool.join();
}

}  // namespace
}  // namespace velk::pty
