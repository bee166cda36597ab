#include "daemon/rpc/route_door.hpp"

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/shared_config.hpp"
#include "daemon/rpc/audit.hpp"
#include "daemon/rpc/auth.hpp"

namespace velk::rpc {

std::string presented_token(std::optional<std::string_view> authorization) {
    if (!authorization) return {};
    for (unsigned char c : *authorization)
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
    std::string_view v = *authorization;
    if (v.starts_with("Bearer ")) v.remove_prefix(7);
    return std::string(v);
}

RouteDoor::RouteDoor(std::shared_ptr<const SharedConfig> config, std::string auth_token,
                     std::shared_ptr<AuthRateLimiter> limiter, std::shared_ptr<AuditLog> audit)
    : config_(std::move(config)),
      auth_token_(std::move(auth_token)),
      limiter_(std::move(limiter)),
      audit_(std::move(audit)) {}

bool RouteDoor::holds_daemon_or_cluster_token(const std::string& token) const {
    std::optional<std::string> cluster_token;
    if (auto config = config_->get(); config->cluster) cluster_token = config->cluster->cluster_token;
    return !token.empty() && ((!auth_token_.empty() && constant_time_eq(token, auth_token_)) ||
                              (cluster_token && !is_blank(*cluster_token) && constant_time_eq(token, *cluster_token)));
}

std::optional<net::HttpResponse> RouteDoor::refusal(const net::HttpRequest& request, const std::string& token,
                                                    bool audited) const {
    const auto ip = request.peer.address();
    const auto source = auth_source(request.peer, request.local, std::nullopt, request.header("origin"));
    if (const auto wait = limiter_->blocked_for(source)) {
        if (audited) audit_auth_rate_limited(*audit_, ip);
        return net::HttpResponse::empty(429).with_header("retry-after", std::to_string(wait->count()));
    }
    if (holds_daemon_or_cluster_token(token)) return std::nullopt;
    if (audited) audit_auth_failure(*audit_, ip);
    limiter_->record_auth_failure(source);
    return net::HttpResponse::empty(401);
}

}  // namespace velk::rpc
