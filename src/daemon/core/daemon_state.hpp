#pragma once
// The one shared record of a running daemon: beyond what the domains are given (DaemonContext,
// whose slots hold each domain's broadcast channels), the client endpoint, facts about the
// executable and the flags of the stop sequence. Built once per run and never changed
// afterwards; what changes sits behind its locks and atomics.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/daemon_context.hpp"
#include "daemon/core/local_address_list.hpp"
#include "daemon/app/handoff.hpp"
#include "daemon/core/runtime.hpp"

namespace velk {

namespace rpc {
class AuthRateLimiter;
class ClientPushes;
class ConnectedClientRegistry;
class HandlerTable;
class PendingLogRequests;
}  // namespace rpc
class ReplicatedRecords;

struct DaemonState : DaemonContext {
    DaemonState(DaemonConfig config, std::shared_ptr<std::atomic<bool>> restart_requested);

    // Facts about the running executable. The digest is computed after the listener is up:
    // read it under its mutex (absent until then, or when the file is unreadable).
    mutable std::mutex daemon_hash_mutex;
    std::optional<std::string> daemon_hash;
    std::string build_date;
    mutable std::mutex cli_version_mutex;
    std::optional<std::string> cli_version;

    std::optional<std::string> tunnel_endpoint_id;
    std::optional<std::string> tunnel_relay_url;
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    // The stop sequence.
    std::shared_ptr<UpdateHandoff> update_handoff = std::make_shared<UpdateHandoff>();
    std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> restart_requested;
    std::shared_ptr<std::atomic<std::uint64_t>> host_stall_ms = std::make_shared<std::atomic<std::uint64_t>>(0);

    // The input runtime, on which client connections run their I/O work.
    Runtime* io_runtime = nullptr;
    // The control-plane runtime: the cluster node and its peer links run there, apart from
    // client traffic.
    Runtime* control_runtime = nullptr;

    // The client endpoint: failed-auth limiter, registered client connections and client-log
    // relays waiting for an answer.
    std::shared_ptr<rpc::AuthRateLimiter> auth_rate_limiter;
    std::shared_ptr<rpc::ConnectedClientRegistry> clients;
    std::shared_ptr<rpc::PendingLogRequests> pending_log_requests;
    // Each request kind's handler, filled by the domain modules at start-up.
    std::shared_ptr<const rpc::HandlerTable> handlers;
    // What each domain does with its replicated records, filled by the modules with the handlers.
    std::shared_ptr<const ReplicatedRecords> replicated_records;
    // What every client connection is pushed, registered by the modules (none until then).
    std::shared_ptr<const rpc::ClientPushes> pushes;
    // The addresses under which the node is reached.
    std::shared_ptr<LocalAddressList> local_addresses = std::make_shared<LocalAddressList>();
};

// Fires the update hand-off: the run drains and ends (a caller wanting a replacement
// process sets restart_requested first).
inline void request_update_handoff(DaemonState& state) { state.update_handoff->request(); }

}  // namespace velk
