#pragma once
// Removing and renaming members, and a full resynchronisation of the peers.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "daemon/rpc/replies.hpp"
#include "util/uuid.hpp"

namespace velk {
struct DaemonState;
}

namespace velk::cluster::admin {

boost::asio::awaitable<Replies> remove_node(std::shared_ptr<DaemonState> state, std::string node_id);
boost::asio::awaitable<Replies> rename_node(std::shared_ptr<DaemonState> state, Uuid node_id, std::string name);
boost::asio::awaitable<Replies> trigger_sync(std::shared_ptr<DaemonState> state);

}  // namespace velk::cluster::admin
