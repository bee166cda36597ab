#pragma once
// The host's request families as this node serves them (the router sent those for another node
// there).
#include "daemon/host/host_needs.hpp"

namespace velk::rpc {
class HandlerTable;
}

namespace velk::host {

// FsList … FsUpload, one handler each: exactly one reply, under this node's label.
void register_fs_handlers(rpc::HandlerTable& table, NeedsOf<HostNeeds> needs);

// ListOsUsers and GetDaemonLog of this node.
void register_diagnostics_handlers(rpc::HandlerTable& table, NeedsOf<HostNeeds> needs);

// The connected clients and their logs, this host's directories, addresses and processes.
void register_system_handlers(rpc::HandlerTable& table, NeedsOf<HostNeeds> needs);

}  // namespace velk::host
