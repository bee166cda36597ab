#pragma once
// A change of another node's name, commands or defaults goes to that node as the request itself,
// which it answers once it has stored the change. A peer that serves no such request (one built
// before it did) is sent the change as a peer message instead, as it was then: answered as soon
// as the message is queued, since that peer says nothing more.
#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/rpc/handler_table.hpp"

namespace velk::cluster::admin {

// The table options of each of the three kinds (RenameNode, UpdateNodeCommands and
// UpdateNodeDefaults, the request's payload T): after a forward that such a peer refused, the
// change goes as its peer message.
template <typename T>
rpc::EntryOptions sent_as_message_to_older_peers(NeedsOf<AdminNeeds> needs);

}  // namespace velk::cluster::admin
