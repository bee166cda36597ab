#pragma once
// Removing and renaming members, and a full resynchronisation of the peers.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "daemon/rpc/replies.hpp"
#include "util/uuid.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::cluster::admin {

boost::asio::awaitable<rpc::Replies> remove_node(std::shared_ptr<DaemonContext> state, std::string node_id);
boost::asio::awaitable<rpc::Replies> rename_node(std::shared_ptr<DaemonContext> state, Uuid node_id, std::string name);
boost::asio::awaitable<rpc::Replies> trigger_sync(std::shared_ptr<DaemonContext> state);

}  // namespace velk::cluster::admin
