#pragma once
// The one shared record of a running daemon: beyond what the domains are given (DaemonContext,
// with the domains' parts app made for it), the client endpoint's machinery, the
// runtimes, the tables the modules fill and the flags of the stop sequence. Built once per run
// and never changed afterwards; what changes sits behind its locks and atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon_context.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/liveness_timing.hpp"

namespace velk {
class ConfigFileRecords;
struct DaemonConfig;
class PeerServers;
class ReplicatedRecords;
}  // namespace velk

namespace velk::rpc {

class AuthRateLimiter;
struct ClientEndpoint;
class HostStallReaders;
class ClientPushes;
class HandlerTable;

// Shared from itself: the parts app makes with it reach it weakly.
struct DaemonState : DaemonContext, std::enable_shared_from_this<DaemonState> {
    // `file_records`: what the start read of config.toml. `memory`: the daemon's budgets, when
    // they were made before the state (none: its own).
    DaemonState(DaemonConfig config, std::shared_ptr<ConfigFileRecords> file_records,
                std::shared_ptr<std::atomic<bool>> restart_requested, std::shared_ptr<DaemonMemory> memory = nullptr);

    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    // Set once the stop sequence drains (beside the context's restart request and hand-off).
    std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
    // The host stall of this run in ms, added up by the stall monitor; pong and peer deadlines
    // allow for it.
    std::shared_ptr<std::atomic<std::uint64_t>> host_stall_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Who reads it: the monitor measures only while somebody does.
    std::shared_ptr<HostStallReaders> host_stall_readers;
    // The windows of client connections' pings and reaping; a test shortens them before its
    // clients connect.
    LivenessTiming liveness;

    // The input runtime, on which client connections run their I/O work.
    Runtime* io_runtime = nullptr;
    // The control-plane runtime: the cluster node runs there, apart from client traffic (its
    // peer connections on loops of their own).
    Runtime* control_runtime = nullptr;

    // The client endpoint's audit log, connected clients and write budgets; never absent.
    std::shared_ptr<ClientEndpoint> client_endpoint;
    // The client endpoint's failed-auth limiter.
    std::shared_ptr<AuthRateLimiter> auth_rate_limiter;
    // Each request kind's handler, filled by the domain modules at start-up.
    std::shared_ptr<const HandlerTable> handlers;
    // What each domain does with its replicated records, filled by the modules with the handlers.
    std::shared_ptr<const ReplicatedRecords> replicated_records;
    // Who serves each peer message kind, filled by the modules with the handlers.
    std::shared_ptr<const PeerServers> peer_servers;
    // What every client connection is pushed, registered by the modules (none until then).
    std::shared_ptr<const ClientPushes> pushes;
};

}  // namespace velk::rpc
