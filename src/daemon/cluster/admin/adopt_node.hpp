#pragma once
// Takes another daemon into this node's cluster: the probe initialises it, this node stores the
// new peer and the shared token and links to it.

#include <memory>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"

namespace velk::cluster::admin {
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::AdoptNode>> adopt_node(
    std::shared_ptr<AdminNeeds> state, wire::client_message::AdoptNode request);
}
