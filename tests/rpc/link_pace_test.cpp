// How much output may wait for a client, from what its link is seen to carry: a link that holds
// output back is measured by what its end acknowledges and held to what it carries in a moment; a
// link that keeps up, a client that only stopped reading, or one that was slow for a moment among
// fast ones, is held to nothing.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <vector>

#include "daemon/rpc/link_pace.hpp"
#include "daemon/rpc/outbound.hpp"

namespace velk::test {
namespace {

namespace asio = boost::asio;
using rpc::LinkPace;
using namespace std::chrono_literals;

// A socket whose kernel queue the test sets; it records the bounds it is given.
class QueueSocket final : public net::ClientSocket {
public:
    platform::TcpSendQueue queue;
    bool reports = true;  // false: a stream that is no TCP connection of the daemon's
    std::vector<std::size_t> bounds;

    asio::any_io_executor executor() const override { return io_.get_executor(); }
    void set_read_limit(std::uint64_t) override {}
    void set_pong_handler(std::function<void()>) override {}
    void report_control_frames(bool) override {}
    asio::awaitable<net::InboundFrame> read() override { co_return net::InboundFrame{}; }
    asio::awaitable<std::optional<std::string>> write(net::WsMessage) override { co_return std::nullopt; }
    asio::awaitable<void> close() override { co_return; }
    std::optional<platform::TcpSendQueue> send_queue() const override {
        return reports ? std::optional(queue) : std::nullopt;
    }
    void limit_unsent(std::size_t bytes) override { bounds.push_back(bytes); }

private:
    mutable asio::io_context io_;
};

constexpr std::uint64_t kFull = rpc::kOutboundBytePauseAt;

// Samples `pace` every 100 ms for `secs` seconds, the client's end taking `rate` bytes a second
// while the kernel holds `held` bytes for it.
void carry(LinkPace& pace, QueueSocket& socket, LinkPace::Clock::time_point& now, double rate, std::uint64_t held,
           double secs) {
    for (int i = 0; i < static_cast<int>(secs * 10); ++i) {
        socket.queue.unacked = held;
        pace.sample(socket, now);
        now += 100ms;
        socket.queue.acked += static_cast<std::uint64_t>(rate / 10);
    }
}

TEST(LinkPace, ALinkThatHoldsOutputBackIsHeldToWhatItCarriesInAMoment) {
    for (const double rate : {200e3, 2e6}) {
        SCOPED_TRACE(rate);
        QueueSocket socket;
        LinkPace pace(kFull);
        auto now = LinkPace::Clock::time_point{} + 1h;
        // Until it is measured, a little waits for it.
        pace.sample(socket, now);
        EXPECT_EQ(pace.window(), LinkPace::kFirst);
        ASSERT_EQ(socket.bounds, (std::vector<std::size_t>{LinkPace::kFirst}));
        carry(pace, socket, now, rate, 1 << 20, 3);
        ASSERT_TRUE(pace.slow_rate());
        EXPECT_NEAR(*pace.slow_rate(), rate, rate / 10);
        const auto moment = static_cast<std::uint64_t>(rate * 0.25);
        EXPECT_NEAR(static_cast<double>(pace.window()), static_cast<double>(moment), static_cast<double>(moment) / 10);
        // The kernel's bound follows in steps: within twice of it.
        EXPECT_LE(socket.bounds.back(), 2 * moment);
        EXPECT_GE(socket.bounds.back(), moment / 2);
    }
}

TEST(LinkPace, ALinkThatKeepsUpIsHeldToNothing) {
    struct Shape {
        const char* name;
        double rate;
        std::uint64_t held;  // what the kernel holds for it
    };
    for (const auto& shape :
         {Shape{"fast, held back by its reader", 50e6, 1 << 20}, Shape{"fast, the kernel keeping nothing", 50e6, 0}}) {
        SCOPED_TRACE(shape.name);
        QueueSocket socket;
        LinkPace pace(kFull);
        auto now = LinkPace::Clock::time_point{} + 1h;
        carry(pace, socket, now, shape.rate, shape.held, 1);
        EXPECT_FALSE(pace.slow_rate());
        EXPECT_EQ(pace.window(), kFull);
        ASSERT_FALSE(socket.bounds.empty());
        EXPECT_EQ(socket.bounds.back(), 0u) << "the kernel's bound was not lifted";
    }
}

// A client whose stream cannot tell what waits for it (a relay tunnel's) has the full allowance.
TEST(LinkPace, AStreamThatCannotTellIsNotPaced) {
    QueueSocket socket;
    socket.reports = false;
    LinkPace pace(kFull);
    pace.sample(socket, LinkPace::Clock::time_point{} + 1h);
    EXPECT_EQ(pace.window(), kFull);
    EXPECT_FALSE(pace.slow_rate());
}

// A client that stops reading (its laptop asleep) takes nothing: it is away, not slow. One that
// did not run for a moment among fast reads is not taken for a slow link either.
TEST(LinkPace, AStoppedOrBrieflyStalledClientIsNotTakenForASlowLink) {
    QueueSocket socket;
    LinkPace pace(kFull);
    auto now = LinkPace::Clock::time_point{} + 1h;
    carry(pace, socket, now, 0, 1 << 20, 2);
    EXPECT_FALSE(pace.slow_rate());
    carry(pace, socket, now, 50e6, 1 << 20, 0.5);
    carry(pace, socket, now, 100e3, 1 << 20, 0.3);
    carry(pace, socket, now, 0, 1 << 20, 1);
    EXPECT_FALSE(pace.slow_rate());
    EXPECT_EQ(pace.window(), kFull);
    // Slow from then on, it is measured slow once its fast moments are past.
    carry(pace, socket, now, 100e3, 1 << 20, 3);
    ASSERT_TRUE(pace.slow_rate());
    EXPECT_LT(pace.window(), 64u * 1024);
}

}  // namespace
}  // namespace velk::test
