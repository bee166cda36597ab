#include "daemon/tunnel_link/tunnel_identity.hpp"

#include "daemon/config/effective_settings.hpp"
#include "daemon/core/log.hpp"

namespace velk::tunnel_link {

std::optional<TunnelIdentity> resolve_tunnel_identity(const DaemonConfig& config, bool log) {
    const auto& section = config.tunnel;
    if (!section || !section->enabled) return std::nullopt;
    constexpr const char* kTarget = "velk_daemon::tunnel";
    if (!section->secret_key) {
        if (log) log::warn(kTarget, "[tunnel] enabled but secret_key missing - tunnel disabled for this run");
        return std::nullopt;
    }
    TunnelIdentity identity;
    try {
        identity.key = tunnel::decode_tunnel_secret_key(*section->secret_key);
    } catch (const std::exception& e) {
        if (log)
            log::warn(kTarget, "invalid [tunnel] secret_key - tunnel disabled for this run", {{"error", e.what()}});
        return std::nullopt;
    }
    identity.endpoint_id = tunnel::endpoint_id_text(tunnel::endpoint_id_of(identity.key));
    identity.relay_url = effective_relay_url(*section);
    return identity;
}

}  // namespace velk::tunnel_link
