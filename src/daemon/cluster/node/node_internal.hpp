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
#include "daemon/cluster/transport/send_class.hpp"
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
// How long an answer to a peer's request is kept once written, for a link that ends soon after.
inline constexpr std::chrono::seconds kAnswerWindow{8};
// How long after it is ready an answer may still be offered, on the requester's next links: past
// the longest a requester waits on it (its time-out, 35 s at most, which runs on through the
// requester's own freeze, and the grace from its next link). A requester that froze past its
// link's life took the link down with answers on their way, and was linked again only once the
// window was over: offered no longer than that, an answer it still waited for was lost, and the
// request it had made was failed as never answered.
inline constexpr std::chrono::seconds kAnswerLife{60};
// How many of a peer's requests one link may have at work here, as many as a requester sends to
// one peer at once: past it the link is not read.
inline constexpr std::size_t kLinkRequests = kForwardsInFlight;
// What a link keeps of its peer's budget for the frames it reads, whatever that budget holds else.
inline constexpr std::size_t kLinkReadFloor = 128u << 10;
// How many expensive answers (a file read, a history, an export) are built at once for one link,
// and for all peers together.
inline constexpr std::size_t kLinkBuilds = 2;
inline constexpr std::size_t kPeerBuilds = 4;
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
