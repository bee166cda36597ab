#include "daemon/rpc/route_door.hpp"

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/rpc/client_endpoint.hpp"
#include "daemon/rpc/daemon_state.hpp"

namespace velk::rpc {

std::string presented_token(std::optional<std::string_view> authorization) {
    if (!authorization) return {};
    for (unsigned char c : *authorization)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
    std::string_view v = *authorization;
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    return std::string(v);
}

bool holds_daemon_or_cluster_token(const DaemonState& state, const std::string& token) {
    std::optional<std::string> cluster_token;
    if (auto config = state.config->get(); config->cluster) cluster_token = config->cluster->cluster_token;
    return !token.empty() &&
           ((!state.agent_reach.auth_token.empty() && constant_time_eq(token, state.agent_reach.auth_token)) ||
            (cluster_token && !is_blank(*cluster_token) && constant_time_eq(token, *cluster_token)));
}

std::optional<int> bearer_refusal(DaemonState& state, const net::HttpRequest& request, const std::string& token,
                                  bool audited) {
    auto& limiter = *state.auth_rate_limiter;
    const auto ip = request.peer.address();
    const auto source = auth_source(request.peer, request.local);
    if (limiter.check_auth_rate_limit(source)) {
        if (audited) audit_auth_rate_limited(*audit_log(state.client_endpoint), ip);
        return 429;
    }
    if (holds_daemon_or_cluster_token(state, token)) return std::nullopt;
    if (audited) audit_auth_failure(*audit_log(state.client_endpoint), ip);
    limiter.record_auth_failure(source);
    return 401;
}

}  // namespace velk::rpc
