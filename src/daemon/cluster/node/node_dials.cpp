// The dialling side of peer links: one reconnect loop per peer address, which dials it, waits
// while its link stands and dials again after a back-off that news of the member cuts short.
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <utility>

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

namespace {

// A connected peer's loop is woken when its link ends; this look is the fallback. At 5 s the
// loops of a hundred peers woke an idle node twenty times a second.
constexpr auto kConnectedPoll = std::chrono::seconds(60);
// The longest a told member waits for this node's configured first dials.
constexpr auto kFirstDialsWait = std::chrono::seconds(10);

// Tells the node once, when the first dial of a configured address of no known member was
// answered, or its loop ended first.
class FirstDialAnswer {
public:
    FirstDialAnswer(std::function<void()> answered, bool pending) : answered_(std::move(answered)), pending_(pending) {}
    ~FirstDialAnswer() { settle(); }
    FirstDialAnswer(const FirstDialAnswer&) = delete;
    FirstDialAnswer& operator=(const FirstDialAnswer&) = delete;
    void settle() {
        if (std::exchange(pending_, false)) answered_();
    }

private:
    std::function<void()> answered_;
    bool pending_;
};
}  // namespace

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
    auto loop = reconnect_loop(addr, peer, reconnect_mode, first_dial_at_once, unknown_at_start, std::move(wake));
    tasks_.spawn(executor_, std::move(loop));
}

std::optional<Uuid> ClusterNode::member_at(const std::string& addr, const std::optional<Uuid>& known_peer) const {
    if (known_peer) return known_peer;
    if (auto dialled = dials_->reached_at(addr)) return dialled;
    if (is_tunnel_address(addr)) return std::nullopt;
    if (auto told = dials_->told_at(addr)) return told;
    return table_->linked_at(addr);
}

void ClusterNode::first_dial_answered() {
    for (const auto& wake : dials_->first_dial_answered()) wake->wake();
}

asio::awaitable<void> ClusterNode::wait_for_configured_first_dials(const std::shared_ptr<DialWake>& wake) {
    const auto until = std::chrono::steady_clock::now() + kFirstDialsWait;
    for (;;) {
        if (!dials_->awaits_first_dials(wake)) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (stopped_ || now >= until) co_return;
        co_await wake->sleep(until - now);
    }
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
        const auto member = member_at(addr, known_peer);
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

asio::awaitable<void> ClusterNode::reconnect_loop(std::string addr, std::optional<Uuid> known_peer, bool reconnect_mode,
                                                  bool first_dial_at_once, bool unknown_at_start,
                                                  std::shared_ptr<DialWake> wake) {
    auto self = shared_from_this();
    FirstDialAnswer answer([this] { first_dial_answered(); }, unknown_at_start);
    ReconnectBackoff backoff(is_tunnel_address(addr), reconnect_mode, first_dial_at_once);
    if (known_peer && first_dial_at_once && !is_tunnel_address(addr)) co_await wait_for_configured_first_dials(wake);
    while (!stopped_) {
        if (const auto turn = dials_->turn(addr, wake); turn != Dialler::Turn::go_on) {
            if (turn == Dialler::Turn::own_address)
                log::debug(kTransportTarget, "stopping reconnect loop: own address", {{"addr", addr}});
            co_return;
        }
        // A member linked at another of its addresses is not dialled again here: that made a
        // second connection, a spare closed unheard, and under load a redial of both.
        bool linked = false;
        if (const auto member = member_at(addr, known_peer)) linked = linked_elsewhere(addr, table_->address_of(*member));
        if (linked) {
            co_await wake->sleep(kLinkedElsewhereRecheck);
            continue;
        }
        if (const auto before = backoff.before_dial(); before.count() > 0) {
            co_await wake->sleep(before);
            if (stopped_) co_return;
        }
        std::chrono::seconds wait;
        try {
            auto socket = co_await dial_link(addr, known_peer, backoff.dial_limit());
            Uuid peer = co_await connect_outbound(socket, addr);
            answer.settle();
            dials_->dial_reached(addr, peer);
            if (reconnect_mode) log::info(kTransportTarget, "reconnected to peer", {{"addr", addr}});
            backoff.connected();
            // Its link's end wakes the loop (LinkLifecycle::departed); the poll is the fallback.
            while (!stopped_ && is_connected(peer)) co_await wake->sleep(kConnectedPoll);
            if (stopped_) co_return;
            log::info(kTransportTarget, "peer disconnected, scheduling reconnect",
                      {{"peer", peer.to_string()}, {"addr", addr}});
            wait = backoff.disconnected();
        } catch (const SelfConnection&) {
            answer.settle();
            log::info(kTransportTarget, "stopping reconnect loop: self-connection", {{"addr", addr}});
            co_return;
        } catch (const TokenRejected&) {
            answer.settle();
            if (token_rejected(addr)) co_return;
            wait = backoff.rejected();
        } catch (const std::exception& e) {
            answer.settle();
            if (stopped_) co_return;  // a dial the stop cut short
            fail_waiters_of_unreachable(addr, known_peer);
            wait = backoff.failed();
            if (reconnect_mode) {
                log::debug(kTransportTarget, std::string("reconnect attempt failed: ") + e.what(), {{"addr", addr}});
                continue;
            }
            const auto failures = backoff.failures();
            const std::string message = std::string("peer connect failed: ") + e.what();
            const auto level = failures < ReconnectBackoff::kOfflineAfter ? log::Level::warn : log::Level::debug;
            if (failures == ReconnectBackoff::kOfflineAfter)
                log::info(kTransportTarget, "peer presumed offline: retrying quietly; it re-announces on startup",
                          {{"addr", addr}});
            if (log::enabled(level, kTransportTarget))
                log::emit(level, kTransportTarget, message,
                          {{"addr", addr}, {"backoff_ms", std::chrono::milliseconds(wait).count()}});
        }
        if (stopped_) co_return;
        if (wait.count() > 0) co_await wake->sleep(wait);
    }
}

bool ClusterNode::dials(const std::string& addr, const Uuid& peer) const {
    if (auto dialled = dials_->reached_at(addr)) return *dialled == peer;
    return table_->departed_from(addr, peer);
}

// Requests that went out on a link that ended wait out the grace in case the peer is back; a
// dial that finds nobody there says it is not coming, and they fail now.
// Said before they fail: their askers may look for it as soon as they have their answers.
void ClusterNode::fail_waiters_of_unreachable(const std::string& addr, const std::optional<Uuid>& known_peer) {
    // The member the last dial there reached, when it is among the departed ones.
    const auto reached = known_peer ? std::nullopt : dials_->reached_at(addr);
    std::optional<Uuid> peer;
    const auto failed = table_->waiting_on_departed(addr, known_peer, reached, peer);
    if (failed.empty()) return;
    log::info(kTransportTarget, "peer unreachable - failing the requests that wait on it",
              {{"peer", peer->to_string()}, {"addr", addr}, {"requests", failed.size()}});
    for (const auto& w : failed) w->fail(asio::error::connection_aborted);
}

bool ClusterNode::token_rejected(const std::string& addr) {
    const auto rejection = dials_->token_rejected(addr);
    log::warn(kTransportTarget, "peer rejected connection: invalid cluster token",
              {{"addr", addr}, {"consecutive", rejection.count}});
    if (!rejection.all) return false;
    log::warn(kTransportTarget,
              "all configured peers have persistently rejected our cluster token - signalling self-healing cluster leave");
    log::warn(kNodeTarget, "all peers rejected our cluster token - emitting AllPeersTokenMismatch for self-healing",
              {{"node_id", settings_.node_id.to_string()}});
    host_->all_peers_rejected_token();
    return true;
}

}  // namespace velk::cluster
