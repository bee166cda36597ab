#include "daemon/metrics/metrics_route.hpp"

#include "daemon/metrics/metrics_text.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/route_door.hpp"
#include "daemon/sessions/session_reach.hpp"
#include "util/version.hpp"

namespace velk::metrics {

namespace asio = boost::asio;

net::Handler make_metrics_handler(std::shared_ptr<rpc::DaemonState> state) {
    return [state](const net::HttpRequest& request) -> asio::awaitable<net::HttpResponse> {
        // Tokens guessed here count against the same limiter as /ws. A refusal is not audited:
        // scrapers retry on a schedule and would flood the audit log.
        if (auto refused =
                rpc::bearer_refusal(*state, request, rpc::presented_token(request.header("authorization")), false))
            co_return net::HttpResponse::empty(*refused);
        DaemonFigures figures;
        figures.uptime_seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state->started_at)
                .count());
        figures.sessions = sessions::live_session_count(state->session_manager.get());
        // A link through a cut path is not a peer this node reaches.
        figures.peers_connected = state->cluster->answering_peers().size();
        const auto leader = state->cluster->leader_id();
        figures.is_leader = !leader || leader == state->cluster->own_node_id();
        figures.draining = state->draining->load();
        figures.version = daemon_version();
        co_return net::HttpResponse::text(200, metrics_text(figures), std::string(kMetricsContentType));
    };
}

}  // namespace velk::metrics
