#pragma once
// The seven SSH requests as the daemon routes them: served here, or forwarded to the node they
// name with the answer relayed; what this node serves is then told to the cluster and clients.

#include <memory>
#include <vector>

#include "daemon/ssh/ssh_needs.hpp"
#include "util/awaitable.hpp"
#include "wire/client_message.hpp"
#include "wire/server_message.hpp"

namespace velk {
class TaskScope;
}
namespace velk::rpc {
class HandlerTable;
}

namespace velk::ssh {

// One handler for each of the seven; what outlives a connect request runs in `tasks`.
void register_ssh_handlers(rpc::HandlerTable& table, NeedsOf<SshNeeds> needs, std::shared_ptr<TaskScope> tasks);

// What every client connection is sent when ssh_changed fires: SshConnections, then
// SshCredentials (or SshError for either), naming the node by its id or, outside a cluster, "".
boost::asio::awaitable<std::vector<wire::ServerMessage>> ssh_lists_for_push(std::shared_ptr<SshNeeds> state);

}  // namespace velk::ssh
