// The final snapshot a stopping node leaves with its peers.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

asio::awaitable<std::optional<std::size_t>> ClusterNode::drain(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    const auto links = links_except();
    if (links.empty()) {
        log::info(kNodeTarget, "drain: no connected peers");
        co_return std::size_t{0};
    }
    const std::size_t peers = links.size();
    log::info(kNodeTarget, "drain: broadcasting final state snapshot", {{"peers", peers}});
    // One slot per peer, filled when its snapshot was written or dropped: the process must not
    // end while a snapshot still sits in a link's queue.
    using Settled = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto settled = std::make_shared<Settled>(co_await asio::this_coro::executor, peers);
    for (const auto& link : links)
        send_snapshot(link, std::make_shared<FrameReceipt>(
                                [settled](FrameFate) { settled->try_send(boost::system::error_code{}); }));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (deadline) timer.expires_at(*deadline);
    for (std::size_t i = 0; i < peers; ++i) {
        if (!deadline) {
            co_await settled->async_receive(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        auto first = co_await (settled->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                               timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (first.index() == 1) co_return std::nullopt;
    }
    log::info(kNodeTarget, "drain: final snapshot sent to all peers", {{"peers", peers}});
    co_return peers;
}

}  // namespace velk::cluster
