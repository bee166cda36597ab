#pragma once
// A node's commands and session defaults, and running one of its commands as a session.

#include <memory>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "wire/answer.hpp"
#include "wire/client_message.hpp"

namespace velk::cluster::admin {

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateNodeCommands>> update_node_commands(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateNodeCommands request);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::UpdateNodeDefaults>> update_node_defaults(
    std::shared_ptr<AdminNeeds> state, wire::client_message::UpdateNodeDefaults request);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::RunNodeCommand>> run_node_command(
    std::shared_ptr<AdminNeeds> state, wire::client_message::RunNodeCommand request);

}  // namespace velk::cluster::admin
