/*
 * Answers a scrape by checking the bearer token, then reading uptime, sessions and cluster state
 * anew into a `DaemonFigures` that `metrics_text` renders.
 */
#include "daemon/net/metrics_route.hpp"

#include "daemon/core/daemon_state.hpp"
#include "daemon/metrics/metrics_text.hpp"
#include "daemon/net/notifications_route.hpp"
#include "daemon/rpc/auth.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/version.hpp"

namespace velk::net {

namespace asio = boost::asio;

Handler make_metrics_handler(std::shared_ptr<DaemonState> state) {
    return [state](const HttpRequest& request) -> asio::awaitable<HttpResponse> {
        // Tokens guessed here count against the same limiter as /ws. A refusal is not audited:
        // scrapers retry on a schedule and would flood the audit log.
        const auto ip = request.peer.address();
        // The check comes before any figure is gathered, so a refused request gets a bare status
        // and no body.
        if (auto refused = bearer_refusal(*state, ip, presented_token(request.header("authorization")), false))
            co_return HttpResponse::empty(*refused);
        metrics::DaemonFigures figures;
        // A steady clock keeps the uptime from jumping when the wall clock is set.
        figures.uptime_seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - state->started_at).count());
        figures.sessions = state->session_manager ? state->session_manager->live_session_count() : 0;
        figures.peers_connected = state->cluster->connected_peers().size();
        const auto leader = state->cluster->leader_id();
        // With no leader known the node reports itself as leader; it reports false only while
        // another node's id is held as leader.
        figures.is_leader = !leader || leader == state->cluster->own_node_id();
        figures.draining = state->draining->load();
        figures.version = daemon_version();
        co_return HttpResponse::text(200, metrics::metrics_text(figures), std::string(metrics::kMetricsContentType));
    };
}

}  // namespace velk::net
