#pragma once
// Removing and renaming members, and a full resynchronisation of the peers.

#include <memory>
#include <string>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"

namespace velk::cluster::admin {

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RemoveNode>> remove_node(std::shared_ptr<AdminNeeds> state,
                                                                                      std::string node_id);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RenameNode>> rename_node(std::shared_ptr<AdminNeeds> state,
                                                                                      Uuid node_id, std::string name);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TriggerSync>> trigger_sync(
    std::shared_ptr<AdminNeeds> state);

}  // namespace velk::cluster::admin
