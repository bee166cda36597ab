#pragma once
// Takes another daemon into this node's cluster: the probe initialises it, this node stores the
// new peer and the shared token and links to it.
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "daemon/rpc/replies.hpp"
#include "wire/client_message.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::cluster::admin {
boost::asio::awaitable<rpc::Replies> adopt_node(std::shared_ptr<DaemonContext> state,
                                                wire::client_message::AdoptNode request);
}
