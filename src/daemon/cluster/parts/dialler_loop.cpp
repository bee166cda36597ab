// The reconnect loops of peer addresses: one per address, which dials it, waits while its link
// stands and dials again after a back-off that news of the member cuts short.
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <string>
#include <utility>

#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/hello_exchange.hpp"
#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = log_target::cluster_transport;
// A connected peer's loop is woken when its link ends; this look is the fallback. At 5 s the
// loops of a hundred peers woke an idle node twenty times a second.
constexpr auto kConnectedPoll = std::chrono::seconds(60);
// The longest a told member waits for this node's configured first dials.
constexpr auto kFirstDialsWait = std::chrono::seconds(10);

// Tells the dialler once, when the first dial of a configured address of no known member was
// answered, or its loop ended first.
class FirstDialAnswer {
public:
    FirstDialAnswer(Dialler& dials, bool pending) : dials_(dials), pending_(pending) {}
    ~FirstDialAnswer() { settle(); }
    FirstDialAnswer(const FirstDialAnswer&) = delete;
    FirstDialAnswer& operator=(const FirstDialAnswer&) = delete;
    void settle() {
        if (!std::exchange(pending_, false)) return;
        for (const auto& wake : dials_.first_dial_answered()) wake->wake();
    }

private:
    Dialler& dials_;
    bool pending_;
};

// A failed dial: one warning for the peer's absence, with its reason, and the dials after it at
// debug until the peer is back (a peer asleep for a night is not a line every few seconds).
void tell_failure(const std::string& addr, const std::exception& e, ReconnectBackoff& backoff, bool reconnect_mode,
                  std::chrono::seconds wait) {
    const auto* refused = dynamic_cast<const PeerDialRefused*>(&e);
    const auto telling = backoff.tell_failure(refused ? std::string_view(refused->reason) : std::string_view());
    auto level_of = [](bool warn) { return warn ? log::Level::warn : log::Level::debug; };
    if (refused && log::enabled(level_of(telling.warn_reason), kTarget))
        log::emit(level_of(telling.warn_reason), kTarget, refused->reason,
                  {{"addr", addr}, {"error", refused->detail}});
    if (telling.presumed_offline)
        log::info(kTarget, "peer presumed offline: retrying quietly; it re-announces on startup", {{"addr", addr}});
    const auto level = level_of(telling.warn_failure);
    if (!log::enabled(level, kTarget)) return;
    if (reconnect_mode) {
        log::emit(level, kTarget, std::string("reconnect attempt failed: ") + e.what(), {{"addr", addr}});
        return;
    }
    log::emit(level, kTarget, std::string("peer connect failed: ") + e.what(),
              {{"addr", addr}, {"backoff_ms", std::chrono::milliseconds(wait).count()}});
}

}  // namespace

std::optional<Uuid> Dialler::member_at(const std::string& addr, const std::optional<Uuid>& known_peer,
                                       const std::function<std::optional<Uuid>(const std::string&)>& linked_at) const {
    if (known_peer) return known_peer;
    if (auto dialled = reached_at(addr)) return dialled;
    if (is_tunnel_address(addr)) return std::nullopt;
    if (auto told = told_at(addr)) return told;
    return linked_at(addr);
}

asio::awaitable<void> Dialler::wait_for_configured_first_dials(Loop loop, Node node) {
    const auto until = std::chrono::steady_clock::now() + kFirstDialsWait;
    for (;;) {
        if (!awaits_first_dials(loop.wake)) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (node.stopped || now >= until) co_return;
        co_await loop.wake->sleep(until - now);
    }
}

bool Dialler::refused_for_good(const std::string& addr, const Node& node) {
    const auto rejection = token_rejected(addr);
    log::warn(kTarget, "peer rejected connection: invalid cluster token",
              {{"addr", addr}, {"consecutive", rejection.count}});
    if (!rejection.all) return false;
    node.all_rejected();
    return true;
}

asio::awaitable<void> Dialler::run(Loop loop, Node node) {
    const auto& addr = loop.addr;
    const auto& known_peer = loop.known_peer;
    const auto& wake = loop.wake;
    FirstDialAnswer answer(*this, loop.unknown_at_start);
    ReconnectBackoff backoff(is_tunnel_address(addr), loop.reconnect_mode, loop.first_dial_at_once);
    bool linked_before = false;
    if (known_peer && loop.first_dial_at_once && !is_tunnel_address(addr))
        co_await wait_for_configured_first_dials(loop, node);
    while (!node.stopped) {
        if (const auto next = turn(addr, wake); next != Turn::go_on) {
            if (next == Turn::own_address)
                log::debug(kTarget, "stopping reconnect loop: own address", {{"addr", addr}});
            co_return;
        }
        // A member linked at another of its addresses is not dialled again here: that made a
        // second connection, a spare closed unheard, and under load a redial of both.
        bool linked = false;
        if (const auto member = member_at(addr, known_peer, node.linked_at))
            linked = linked_elsewhere(addr, node.link_address(*member));
        if (linked) {
            linked_before = true;
            co_await wake->sleep(kLinkedElsewhereRecheck);
            continue;
        }
        // The link this loop found standing has ended: its peer is dialled as one this loop lost.
        if (std::exchange(linked_before, false)) {
            if (const auto wait = backoff.disconnected(); wait.count() > 0) {
                co_await wake->sleep(wait);
                continue;
            }
        }
        if (const auto before = backoff.before_dial(); before.count() > 0) {
            co_await wake->sleep(before);
            if (node.stopped) co_return;
        }
        std::chrono::seconds wait;
        try {
            // The dialled connection is held while its link stands, as the link is.
            auto socket = co_await node.dial(addr, known_peer, backoff.dial_limit());
            const Uuid peer = co_await node.hello(socket, addr);
            answer.settle();
            dial_reached(addr, peer);
            note_failure(addr, std::nullopt);
            if (loop.reconnect_mode) log::info(kTarget, "reconnected to peer", {{"addr", addr}});
            backoff.connected();
            // Its link's end wakes the loop (LinkLifecycle::departed); the poll is the fallback.
            while (!node.stopped && node.connected(peer)) co_await wake->sleep(kConnectedPoll);
            if (node.stopped) co_return;
            log::info(kTarget, "peer disconnected, scheduling reconnect", {{"peer", peer.to_string()}, {"addr", addr}});
            wait = backoff.disconnected();
        } catch (const SelfConnection&) {
            answer.settle();
            own_address(addr);
            log::info(kTarget, "stopping reconnect loop: self-connection", {{"addr", addr}});
            co_return;
        } catch (const TokenRejected&) {
            answer.settle();
            note_failure(addr, std::string("the peer refused this node's cluster token"));
            if (refused_for_good(addr, node)) co_return;
            wait = backoff.rejected();
        } catch (const std::exception& e) {
            answer.settle();
            if (node.stopped) co_return;  // a dial the stop cut short
            const auto* refused = dynamic_cast<const PeerDialRefused*>(&e);
            note_failure(addr, refused ? refused->reason + " (" + refused->detail + ")" : std::string(e.what()));
            node.unreachable(addr, known_peer, dynamic_cast<const PeerNotListening*>(&e) != nullptr);
            wait = backoff.failed(dynamic_cast<const PeerNotReached*>(&e) != nullptr);
            tell_failure(addr, e, backoff, loop.reconnect_mode, wait);
        }
        if (node.stopped) co_return;
        if (wait.count() > 0) co_await wake->sleep(wait);
    }
}

}  // namespace velk::cluster
