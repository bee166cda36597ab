#pragma once
// The parts of ClusterNode that its implementation files share.
#include <algorithm>
#include <chrono>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/node/waiting_requests.hpp"
#include "daemon/cluster/parts/hello_exchange.hpp"
#include "daemon/cluster/parts/node_link.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log_targets.hpp"
#include "util/error.hpp"

#include <mutex>
#include <tuple>
#include <vector>

namespace velk::cluster {

inline constexpr std::string_view kNodeTarget = log_target::cluster_node;
inline constexpr std::string_view kTransportTarget = log_target::cluster_transport;
// How many of a link's messages may wait for the daemon before the link stops reading.
inline constexpr std::size_t kHostLaneCapacity = 256;
// How long a ready answer to a peer's request is offered while the requester's link is down, and
// kept once written, for a link that ends soon after.
inline constexpr std::chrono::seconds kAnswerWindow{8};
// A daemon's own line in a session's output stream.
inline constexpr std::string_view kStatusLinePrefix = "__STATUS__:";

// Call sites name the work first (`auto work = host_->...; co_await on_host(std::move(work));`):
// A time budget's end cancels the work, so it runs on a strand of the host's many threads.
template <typename T>
boost::asio::awaitable<T> ClusterNode::on_host(boost::asio::awaitable<T> work) {
    if (!settings_.host_executor) co_return co_await std::move(work);
    co_return co_await awaitable_group::on_strand_of(settings_.host_executor, std::move(work));
}

}  // namespace velk::cluster
