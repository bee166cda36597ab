// What the node's reconnect loops (dialler.hpp) ask of it: a dial of a peer address, over TLS or
// the tunnel, and what its failure fails.
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_view.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
#include "daemon/core/log.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

void ClusterNode::add_peer_address(const std::string& addr) { start_reconnect_loop(addr, std::nullopt, true); }

void ClusterNode::dial_told_member(const std::string& addr, const std::optional<Uuid>& peer) {
    if (peer && *peer == settings_.node_id) return;
    if (peer && !is_tunnel_address(addr)) dials_->told(addr, *peer);
    if (peer && is_connected(*peer)) return;
    const auto running = dials_->loop_of(addr);
    if (!running) {
        start_reconnect_loop(addr, peer, true, true);
        return;
    }
    log::debug(kTransportTarget, "member told of again - its reconnect loop dials now", {{"addr", addr}});
    running->wake();
}

void ClusterNode::start_reconnect_loop(const std::string& addr, std::optional<Uuid> peer, bool reconnect_mode,
                                       bool first_dial_at_once) {
    if (addr.empty() || stopped_) return;
    auto wake = std::make_shared<DialWake>(executor_);
    const bool unknown_at_start = !peer && !reconnect_mode && !first_dial_at_once && !is_tunnel_address(addr);
    if (!dials_->add_loop(addr, wake, unknown_at_start)) {
        log::debug(kTransportTarget, "reconnect loop already running - skipping duplicate", {{"addr", addr}});
        return;
    }
    auto loop =
        reconnect_loop(addr, std::move(peer), reconnect_mode, first_dial_at_once, unknown_at_start, std::move(wake));
    tasks_.spawn(executor_, std::move(loop));
}

asio::awaitable<void> ClusterNode::reconnect_loop(std::string addr, std::optional<Uuid> known_peer, bool reconnect_mode,
                                                  bool first_dial_at_once, bool unknown_at_start,
                                                  std::shared_ptr<DialWake> wake) {
    auto self = shared_from_this();
    const Dialler::Node node{
        stopped_,
        [this](const std::string& addr, const std::optional<Uuid>& known_peer, std::chrono::seconds limit) {
            return dial_link(addr, known_peer, limit);
        },
        [this](std::shared_ptr<PeerSocket> socket, const std::string& addr) {
            return connect_outbound(std::move(socket), addr);
        },
        [this](const Uuid& peer) { return is_connected(peer); },
        [this](const Uuid& peer) { return table_->address_of(peer); },
        [this](const std::string& addr) { return table_->linked_at(addr); },
        [this](const std::string& addr, const std::optional<Uuid>& known_peer) {
            fail_waiters_of_unreachable(addr, known_peer);
        },
        [this] {
            log::warn(kTransportTarget,
                      "all configured peers have persistently rejected our cluster token - signalling self-healing "
                      "cluster leave");
            log::warn(kNodeTarget,
                      "all peers rejected our cluster token - emitting AllPeersTokenMismatch for self-healing",
                      {{"node_id", settings_.node_id.to_string()}});
            host_->all_peers_rejected_token();
        }};
    // Built apart from the co_await: as a braced temporary argument there, GCC 12 broke the loop.
    Dialler::Loop loop{std::move(addr),    std::move(known_peer), reconnect_mode,
                       first_dial_at_once, unknown_at_start,      std::move(wake)};
    co_await dials_->run(std::move(loop), node);
}

void ClusterNode::remember_adopted_tls(const std::string& addr, bool tls, const std::string& pinned) {
    learn_peer_tls(*settings_.tls, addr, tls);
    pin_peer_certificate(*settings_.tls, addr, pinned.empty() ? std::nullopt : std::optional(pinned));
}

void remember_adopted_tls(db::Database& database, const std::string& addr, bool tls, const std::string& pinned) {
    db_remember_adopted_tls(database, addr, tls, pinned);
}

void ClusterNode::forget_peer_address(const std::string& addr) {
    // Its loop ends now rather than after its wait.
    if (auto wake = dials_->forget(addr)) wake->wake();
}

asio::awaitable<std::shared_ptr<PeerSocket>> ClusterNode::dial_link(const std::string& addr,
                                                                    const std::optional<Uuid>& known_peer,
                                                                    std::chrono::seconds limit) {
    if (!is_tunnel_address(addr)) {
        auto executor = settings_.link_executor ? settings_.link_executor() : executor_;
        const auto member =
            dials_->member_at(addr, known_peer, [this](const std::string& at) { return table_->linked_at(at); });
        const bool member_tls = member && table_->announced_tls(*member);
        const bool plain_links = settings_.plain_links && settings_.plain_links();
        co_return co_await dial_peer(std::move(executor), addr, *settings_.tls, limit, member_tls, plain_links);
    }
    const auto dial = dials_->tunnel_dialer();
    if (!dial) throw Error("tunnel dialer not available yet");
    std::string endpoint_id = addr.substr(kTunnelPrefix.size());
    std::optional<std::string> relay_url = dials_->relay_hint(endpoint_id);
    if (!relay_url) relay_url = host_->metadata().tunnel_relay_url;
    co_return co_await dial(std::move(endpoint_id), std::move(relay_url));
}

bool ClusterNode::dials(const std::string& addr, const Uuid& peer) const {
    if (auto dialled = dials_->reached_at(addr)) return *dialled == peer;
    return table_->departed_from(addr, peer);
}

// Reads that went out on a link that ended wait out the grace in case the peer is back; a dial
// that finds nobody there says it is not coming, and they fail now. A change does not: a failed
// dial does not tell a peer gone from one frozen (the kernel takes its connection, its handshake
// times out), and a frozen one carries out on waking what it read before, and answers on its next
// link. Failed now, its asker would be told it failed while it is made all the same; it ends with
// its answer, the grace once its peer is back, or its own time-out.
// Said before they fail: their askers may look for it as soon as they have their answers.
void ClusterNode::fail_waiters_of_unreachable(const std::string& addr, const std::optional<Uuid>& known_peer) {
    // The member the last dial there reached, when it is among the departed ones.
    const auto reached = known_peer ? std::nullopt : dials_->reached_at(addr);
    std::optional<Uuid> peer;
    auto failed = table_->waiting_on_departed(addr, known_peer, reached, peer);
    std::erase_if(failed, [](const auto& w) { return w->on_end == OnLinkEnd::wait; });
    if (failed.empty()) return;
    log::info(kTransportTarget, "peer unreachable - failing the requests that wait on it",
              {{"peer", peer->to_string()}, {"addr", addr}, {"requests", failed.size()}});
    for (const auto& w : failed) w->fail(asio::error::connection_aborted);
}

}  // namespace velk::cluster
