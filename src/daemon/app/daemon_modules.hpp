#pragma once
// The daemon's modules and the tables they fill at start-up.
#include <memory>
#include <vector>

#include "daemon/core/daemon_module.hpp"

namespace velk {
struct DaemonContext;
namespace net {
class Router;
}
namespace rpc {
struct DaemonState;
}

// Every domain module of the daemon, in start order, each given the maker of its needs from
// `daemon` (none: the build's checks, which only fill the tables).
std::vector<std::unique_ptr<DaemonModule>> make_daemon_modules(const std::weak_ptr<rpc::DaemonState>& daemon);
// The handler table the modules fill.
std::shared_ptr<rpc::HandlerTable> build_handler_table(const std::vector<std::unique_ptr<DaemonModule>>& modules);
std::shared_ptr<ReplicatedRecords> build_replicated_records(const std::vector<std::unique_ptr<DaemonModule>>& modules);
// Throws when two modules serve one peer message kind.
std::shared_ptr<PeerServers> build_peer_servers(const std::vector<std::unique_ptr<DaemonModule>>& modules);
std::shared_ptr<rpc::ClientPushes> build_client_pushes(const std::vector<std::unique_ptr<DaemonModule>>& modules);
// The client port's routes: the transport's own, then each module's.
std::shared_ptr<net::Router> build_client_router(const std::vector<std::unique_ptr<DaemonModule>>& modules,
                                                 const std::shared_ptr<rpc::DaemonState>& state);

}  // namespace velk
