#include "daemon/rpc/daemon_state.hpp"

#include "daemon/config/shared_config.hpp"
#include "daemon/core/handoff.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/rpc/client_registry.hpp"

namespace velk::rpc {

DaemonState::DaemonState(DaemonConfig cfg, std::shared_ptr<std::atomic<bool>> restart) {
    stop = std::make_shared<StopRequests>(std::move(restart));
    auth_token = cfg.token.value_or("");
    tls_enabled = cfg.tls_cert.has_value() && cfg.tls_key.has_value();
    auth_rate_limiter = std::make_shared<AuthRateLimiter>(10, 60, 300);
    if (cfg.cluster) {
        std::vector<std::string> peers = cfg.cluster->peers;
        for (const auto& node : cfg.cluster->peer_nodes)
            peers.insert(peers.end(), node.addresses.begin(), node.addresses.end());
        auth_rate_limiter->set_auth_peer_whitelist(collect_peer_ips(peers));
    }
    audit_log = cfg.audit_log_path ? open_audit_log(*cfg.audit_log_path) : std::make_shared<AuditLog>();
    clients = std::make_shared<ConnectedClientRegistry>();
    pending_log_requests = std::make_shared<PendingLogRequests>();
    config = std::make_shared<SharedConfig>(std::move(cfg));
}

}  // namespace velk::rpc
