#include "daemon/rpc/peer_fan_out.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/rpc/forward.hpp"

namespace velk::rpc {

namespace asio = boost::asio;

namespace {

using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

asio::awaitable<void> ask_peer(std::shared_ptr<ClusterLink> cluster, std::string payload,
                               std::shared_ptr<std::vector<PeerAnswer>> answers, std::size_t index,
                               std::shared_ptr<DoneChannel> done) {
    try {
        (*answers)[index].payload =
            co_await cluster->forward_read((*answers)[index].peer, std::move(payload), rpc::kForwardTimeout);
    } catch (const std::exception& e) {
        (*answers)[index].error = e.what();
    }
    done->try_send(boost::system::error_code{}, index);
}

}  // namespace

asio::awaitable<std::vector<PeerAnswer>> ask_peers(std::shared_ptr<ClusterLink> cluster, std::vector<Uuid> peers,
                                                   std::string payload) {
    auto answers = std::make_shared<std::vector<PeerAnswer>>();
    for (const auto& p : peers) answers->push_back({p, std::nullopt, {}});
    if (peers.empty()) co_return std::move(*answers);
    auto executor = co_await asio::this_coro::executor;
    // Room for every completion, so no asking task ever waits on the channel.
    auto done = std::make_shared<DoneChannel>(executor, peers.size());
    // The askings end with this one: a request cancelled (the daemon's stop) cancels them.
    TaskScope asking;
    for (std::size_t i = 0; i < peers.size(); ++i) asking.spawn(executor, ask_peer(cluster, payload, answers, i, done));
    for (std::size_t i = 0; i < peers.size(); ++i) co_await done->async_receive(asio::use_awaitable);
    co_return std::move(*answers);
}

}  // namespace velk::rpc
