#include "daemon/metrics/metrics_route.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/metrics/metrics_text.hpp"
#include "daemon/rpc/route_door.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "util/version.hpp"

namespace velk::metrics {

namespace asio = boost::asio;

net::Handler make_metrics_handler(NeedsOf<MetricsNeeds> needs) {
    return [needs](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
        const auto daemon = needs();
        // Tokens guessed here count against the same limiter as /ws. A refusal is not audited:
        // scrapers retry on a schedule and would flood the audit log.
        if (auto refused = daemon.door->refusal(request, rpc::presented_token(request.header("authorization")), false))
            co_return std::move(*refused);
        DaemonFigures figures;
        figures.uptime_seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - daemon.started_at)
                .count());
        figures.sessions = daemon.sessions ? daemon.sessions->live_session_count() : 0;
        // A link through a cut path is not a peer this node reaches.
        figures.peers_connected = daemon.cluster->answering_peers().size();
        const auto leader = daemon.cluster->leader_id();
        figures.is_leader = !leader || leader == daemon.cluster->own_node_id();
        figures.draining = daemon.draining->load();
        figures.version = daemon_version();
        co_return net::HttpResponse::text(200, metrics_text(figures), std::string(kMetricsContentType));
    };
}

}  // namespace velk::metrics
