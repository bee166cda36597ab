#include "daemon/rpc/async_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace velk::rpc {
namespace {

// A consumer waiting on a strand, and a producer pushing from a handler on that same strand:
// with resume_in_push the consumer has the item before the push returns, otherwise only after.
TEST(AsyncQueue, AConsumerOnThePushersStrandResumesInsideThePushWhenAsked) {
    for (bool inline_resume : {false, true}) {
        asio::io_context io;
        auto strand = asio::make_strand(io);
        auto [tx, rx] = make_queue<int>(0);
        if (inline_resume) rx.resume_in_push();
        std::vector<int> got;
        asio::co_spawn(
            strand,
            [&]() -> asio::awaitable<void> {
                while (auto v = co_await rx.pop()) got.push_back(*v);
            },
            asio::detached);
        std::size_t seen_at_push = 99;
        asio::post(strand, [&] {
            EXPECT_EQ(tx.try_push(7), PushStatus::ok);
            seen_at_push = got.size();
            tx.reset();
        });
        io.run();
        EXPECT_EQ(seen_at_push, inline_resume ? 1u : 0u) << "inline_resume " << inline_resume;
        EXPECT_EQ(got, std::vector<int>{7});
    }
}

}  // namespace
}  // namespace velk::rpc
