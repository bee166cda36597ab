#include "daemon/cluster/node/peer_dials.hpp"

#include <algorithm>
#include <utility>

#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/transport/peer_tls_store.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

PeerDials::PeerDials(Uuid own_id, Parts parts, Hooks hooks)
    : own_id_(own_id), parts_(std::move(parts)), hooks_(std::move(hooks)) {}

void PeerDials::told_member(const std::string& addr, const std::optional<Uuid>& peer) {
    if (peer && *peer == own_id_) return;
    if (peer && !is_tunnel_address(addr)) parts_.dials.told(addr, *peer);
    if (peer && parts_.table.is_linked(*peer)) return;
    const auto running = parts_.dials.loop_of(addr);
    if (!running) {
        start_loop(addr, peer, true, true);
        return;
    }
    log::debug(kTransportTarget, "member told of again - its reconnect loop dials now", {{"addr", addr}});
    running->wake();
}

void PeerDials::start_loop(const std::string& addr, std::optional<Uuid> peer, bool reconnect_mode,
                           bool first_dial_at_once) {
    if (addr.empty() || parts_.stopped) return;
    auto wake = std::make_shared<DialWake>(parts_.executor);
    const bool unknown_at_start = !peer && !reconnect_mode && !first_dial_at_once && !is_tunnel_address(addr);
    if (!parts_.dials.add_loop(addr, wake, unknown_at_start)) {
        log::debug(kTransportTarget, "reconnect loop already running - skipping duplicate", {{"addr", addr}});
        return;
    }
    auto loop = run(addr, std::move(peer), reconnect_mode, first_dial_at_once, unknown_at_start, std::move(wake));
    parts_.tasks.spawn(parts_.executor, std::move(loop));
}

asio::awaitable<void> PeerDials::run(std::string addr, std::optional<Uuid> known_peer, bool reconnect_mode,
                                     bool first_dial_at_once, bool unknown_at_start, std::shared_ptr<DialWake> wake) {
    const auto owner = hooks_.owner();
    const Dialler::Node node{
        parts_.stopped,
        [this](const std::string& addr, const std::optional<Uuid>& known_peer, std::chrono::seconds limit) {
            return dial(addr, known_peer, limit);
        },
        [hello = hooks_.hello](std::shared_ptr<PeerSocket> socket, const std::string& addr) {
            return hello(std::move(socket), addr);
        },
        [this](const Uuid& peer) { return parts_.table.is_linked(peer); },
        [this](const Uuid& peer) { return parts_.table.address_of(peer); },
        [this](const std::string& addr) { return parts_.table.linked_at(addr); },
        [this](const std::string& addr, const std::optional<Uuid>& known_peer, bool nothing_listens) {
            unreachable(addr, known_peer, nothing_listens);
        },
        [this] {
            log::warn(kTransportTarget,
                      "all configured peers have persistently rejected our cluster token - signalling self-healing "
                      "cluster leave");
            log::warn(kNodeTarget,
                      "all peers rejected our cluster token - emitting AllPeersTokenMismatch for self-healing",
                      {{"node_id", own_id_.to_string()}});
            hooks_.all_rejected();
        }};
    // Built apart from the co_await: as a braced temporary argument there, GCC 12 broke the loop.
    Dialler::Loop loop{std::move(addr),    std::move(known_peer), reconnect_mode,
                       first_dial_at_once, unknown_at_start,      std::move(wake)};
    co_await parts_.dials.run(std::move(loop), node);
}

void PeerDials::tunnel_announced(const Uuid& peer, const wire::NodeMetadata& metadata, const std::string& link_addr) {
    if (!metadata.tunnel_endpoint_id) return;
    if (metadata.tunnel_relay_url) parts_.dials.relay_hint(*metadata.tunnel_endpoint_id, *metadata.tunnel_relay_url);
    if (auto tunnel =
            tunnel_address_to_dial(metadata.tunnel_endpoint_id, hooks_.own_metadata().tunnel_endpoint_id, link_addr))
        start_loop(*tunnel, peer, true);
}

void PeerDials::adopted_tls(const std::string& addr, bool tls, const std::string& pinned) {
    learn_peer_tls(*parts_.tls, addr, tls);
    pin_peer_certificate(*parts_.tls, addr, pinned.empty() ? std::nullopt : std::optional(pinned));
}

void PeerDials::forget(const std::string& addr) {
    if (auto wake = parts_.dials.forget(addr)) wake->wake();
}

void PeerDials::stop() {
    for (auto& [_, wake] : parts_.dials.loops()) wake->wake();
}

std::vector<std::shared_ptr<DialWake>> PeerDials::dialling(const Uuid& peer) const {
    std::vector<std::shared_ptr<DialWake>> loops;
    for (const auto& [addr, wake] : parts_.dials.loops())
        if (dials(addr, peer)) loops.push_back(wake);
    return loops;
}

asio::awaitable<std::shared_ptr<PeerSocket>> PeerDials::dial(std::string addr, std::optional<Uuid> known_peer,
                                                             std::chrono::seconds limit) {
    if (!is_tunnel_address(addr)) {
        auto executor = hooks_.link_executor ? hooks_.link_executor() : parts_.executor;
        const auto member = parts_.dials.member_at(
            addr, known_peer, [this](const std::string& at) { return parts_.table.linked_at(at); });
        const bool member_tls = member && parts_.table.announced_tls(*member);
        const bool plain_links = hooks_.plain_links && hooks_.plain_links();
        co_return co_await dial_peer(std::move(executor), addr, *parts_.tls, limit, member_tls, plain_links, member);
    }
    const auto tunnel = parts_.dials.tunnel_dialer();
    if (!tunnel) throw Error("tunnel dialer not available yet");
    std::string endpoint_id = addr.substr(kTunnelPrefix.size());
    std::optional<std::string> relay_url = parts_.dials.relay_hint(endpoint_id);
    if (!relay_url) relay_url = hooks_.own_metadata().tunnel_relay_url;
    co_return co_await tunnel(std::move(endpoint_id), std::move(relay_url));
}

bool PeerDials::dials(const std::string& addr, const Uuid& peer) const {
    if (auto dialled = parts_.dials.reached_at(addr)) return *dialled == peer;
    return parts_.table.departed_from(addr, peer);
}

// Reads that went out on a link that ended wait out the grace in case the peer is back; a dial
// that finds nobody there says it is not coming, and they fail now. A change does not, as a rule:
// a failed dial does not tell a peer gone from one frozen (the kernel takes its connection, its
// handshake times out), and a frozen one carries out on waking what it read before, and answers on
// its next link. Failed now, its asker would be told it failed while it is made all the same; it
// ends with its answer, the grace once its peer is back, or its own time-out. But where it listened
// nothing listens any more (the dial is refused): the peer's process has ended, killed or shut down
// once its links were closed, and nothing it read will be answered. Each waiting request fails now.
// Said before they fail: their askers may look for it as soon as they have their answers.
void PeerDials::unreachable(const std::string& addr, const std::optional<Uuid>& known_peer, bool nothing_listens) {
    // The member the last dial there reached, when it is among the departed ones.
    const auto reached = known_peer ? std::nullopt : parts_.dials.reached_at(addr);
    std::optional<Uuid> peer;
    auto failed = parts_.table.waiting_on_departed(addr, known_peer, reached, peer);
    // Where it listened: where its link came from, or where a dial reached it.
    const bool ended =
        nothing_listens && peer && (parts_.table.departed_from(addr, *peer) || parts_.dials.reached_at(addr) == peer);
    if (!ended) std::erase_if(failed, [](const auto& w) { return w->on_end == ClusterNode::OnLinkEnd::wait; });
    if (failed.empty()) return;
    log::info(kTransportTarget, "peer unreachable - failing the requests that wait on it",
              {{"peer", peer->to_string()}, {"addr", addr}, {"requests", failed.size()}, {"not_listening", ended}});
    for (const auto& w : failed) w->fail(asio::error::connection_aborted);
}

}  // namespace velk::cluster
