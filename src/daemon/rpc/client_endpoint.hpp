#pragma once
// The client endpoint's machinery the domains use too (the audit log, the connected clients):
// made and filled with the daemon's state.
#include <memory>

namespace velk::rpc {

struct DaemonState;

class AuditLog;
class ClientAdmissions;
class LargeBuilds;
class ConnectedClientRegistry;
class PendingLogRequests;
class ScopedWriteBudget;

struct ClientEndpoint {
    // Disabled unless `audit_log_path` is set.
    std::shared_ptr<AuditLog> audit_log;
    // The connected clients (registered by their connections) and the client-log relays waiting
    // for an answer.
    std::shared_ptr<ConnectedClientRegistry> clients;
    std::shared_ptr<PendingLogRequests> pending_log_requests;
    // What session tokens may still store or send on, by team (chat, session).
    std::shared_ptr<ScopedWriteBudget> scoped_writes;
    // How many connections each principal may hold, and what each may hold.
    std::shared_ptr<ClientAdmissions> admissions;
    // The daemon's turns for requests whose answers may be large.
    std::shared_ptr<LargeBuilds> large_builds;
};

ClientEndpoint& client_endpoint(const DaemonState& state);
// The audit log; a disabled one where none was set up or there is no endpoint (a test's parts).
std::shared_ptr<AuditLog> audit_log(const std::shared_ptr<ClientEndpoint>& endpoint);

}  // namespace velk::rpc
