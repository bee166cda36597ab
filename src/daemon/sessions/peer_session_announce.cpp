#include "daemon/sessions/peer_session_announce.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"
#include "wire/peer_message.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

asio::awaitable<void> announce_owned_sessions(std::weak_ptr<SessionManager> weak_manager,
                                              std::weak_ptr<ClusterLink> weak,
                                              std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        co_await timer.async_wait(asio::use_awaitable);
        auto link = weak.lock();
        auto manager = weak_manager.lock();
        if (!link || !manager) co_return;
        try {
            if (!link->broadcast_lossy<wire::PeerMessageKind::SessionOwnershipAnnounce>({manager->lookups().list()}))
                co_return;
            co_await manager->mirrors().reassert_owned_sessions();
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_relay, "reassert of owned sessions failed", {{"error", e.what()}});
        }
    }
}

void register_ownership_greeting(PeerServers& servers, NeedsOf<SessionNeeds> needs) {
    servers.greet("sessions", PeerServers::GreetTurn::news, [needs](const Uuid& peer) {
        const auto state = needs();
        if (state.session_manager)
            state.cluster->send<wire::PeerMessageKind::SessionOwnershipAnnounce>(
                peer, {state.session_manager->lookups().list()});
    });
}

}  // namespace velk::sessions
