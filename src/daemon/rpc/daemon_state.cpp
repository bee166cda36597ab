/*
 * Builds the shared state of a daemon run from its configuration and gives access to the client
 * endpoint and its audit log. The constructor reads what it needs from the configuration first and
 * moves it into the shared config last.
 */
#include "daemon/rpc/daemon_state.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/rpc/answer_room.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/rpc/client_admission.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/client_registry.hpp"
#include "daemon/rpc/liveness.hpp"
#include "daemon/rpc/scoped_writes.hpp"

namespace velk::rpc {

DaemonState::DaemonState(DaemonConfig cfg, std::shared_ptr<ConfigFileRecords> file_records,
                         std::shared_ptr<std::atomic<bool>> restart, std::shared_ptr<DaemonMemory> budgets) {
    // Without budgets passed in, the memory the state already has stays. This comes before the
    // admissions below, which are given the same object.
    if (budgets) memory = std::move(budgets);
    stop = std::make_shared<StopRequests>(std::move(restart));
    agent_reach.auth_token = cfg.token.value_or("");
    // Both halves are needed: a certificate without a key leaves TLS reported as off.
    agent_reach.tls_enabled = cfg.tls_cert.has_value() && cfg.tls_key.has_value();
    auth_rate_limiter = std::make_shared<AuthRateLimiter>(10, 60, 300);
    host_stall_readers = std::make_shared<HostStallReaders>();
    if (cfg.cluster) {
        // A copy, since the addresses of the peer nodes are added to it and the configuration
        // itself must stay as it was read.
        std::vector<std::string> peers = cfg.cluster->peers;
        for (const auto& node : cfg.cluster->peer_nodes)
            peers.insert(peers.end(), node.addresses.begin(), node.addresses.end());
        auth_rate_limiter->set_auth_peer_whitelist(collect_peer_ips(peers));
    }
    client_endpoint = std::make_shared<ClientEndpoint>();
    auto& endpoint = *client_endpoint;
    endpoint.audit_log = cfg.audit_log_path ? open_audit_log(*cfg.audit_log_path) : std::make_shared<AuditLog>();
    endpoint.clients = std::make_shared<ConnectedClientRegistry>();
    endpoint.pending_log_requests = std::make_shared<PendingLogRequests>();
    endpoint.scoped_writes = std::make_shared<ScopedWriteBudget>();
    endpoint.admissions = std::make_shared<ClientAdmissions>(memory);
    endpoint.large_builds = std::make_shared<LargeBuilds>();
    // Must stay last: cfg is moved from here, and the lines above still read it.
    config = std::make_shared<SharedConfig>(std::move(cfg), std::move(file_records));
}

ClientEndpoint& client_endpoint(const DaemonState& state) { return *state.client_endpoint; }

// Does not return null: a missing endpoint or log yields one default-made AuditLog, created at
// first use and shared by all such callers.
std::shared_ptr<AuditLog> audit_log(const std::shared_ptr<ClientEndpoint>& endpoint) {
    static const auto disabled = std::make_shared<AuditLog>();
    return endpoint && endpoint->audit_log ? endpoint->audit_log : disabled;
}

}  // namespace velk::rpc
