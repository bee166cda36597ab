// Requests forwarded to the node that serves them (forwarded_asks.hpp).
#include "daemon/cluster/node/forwarded_asks.hpp"
#include "daemon/cluster/node/node_internal.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

asio::awaitable<std::string> ClusterNode::forward_request(Uuid target, std::string payload,
                                                          std::chrono::milliseconds timeout, OnLinkEnd on_end) {
    return asks_->ask(target, std::move(payload), timeout, on_end);
}

}  // namespace velk::cluster
