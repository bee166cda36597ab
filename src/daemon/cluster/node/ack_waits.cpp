#include "daemon/cluster/node/ack_waits.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/cluster/node/cluster_node.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 100ms;

std::string fill(std::string text, const std::string& value) {
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

std::shared_ptr<AckWaits::Wait> AckWaits::begin(wire::PeerMessageKind ack, const Uuid& peer) {
    std::lock_guard lock(mutex_);
    auto [it, added] = waits_.try_emplace(Key{ack, peer}, nullptr);
    if (!added) return nullptr;
    it->second = std::make_shared<Wait>();
    return it->second;
}

std::optional<AckOutcome> AckWaits::outcome(const Wait& wait) const {
    std::lock_guard lock(mutex_);
    return wait.outcome;
}

void AckWaits::end(wire::PeerMessageKind ack, const Uuid& peer, const std::shared_ptr<Wait>& wait) {
    std::lock_guard lock(mutex_);
    if (auto it = waits_.find(Key{ack, peer}); it != waits_.end() && it->second == wait) waits_.erase(it);
}

bool AckWaits::deliver(wire::PeerMessageKind ack, const Uuid& from, AckOutcome outcome) {
    std::lock_guard lock(mutex_);
    auto it = waits_.find(Key{ack, from});
    if (it == waits_.end()) return false;
    it->second->outcome = std::move(outcome);
    waits_.erase(it);
    return true;
}

asio::awaitable<AckOutcome> relay_with_ack(Lasting<ClusterNode> node, Uuid peer, wire::PeerMessage request,
                                           AckRelay relay) {
    auto& waits = node->ack_waits();
    auto wait = waits.begin(relay.ack, peer);
    if (!wait) throw Error(fill(relay.busy_text, peer.to_string()));
    if (!node->send_to(peer, request)) {
        waits.end(relay.ack, peer, wait);
        throw Error("peer not connected: " + peer.to_string());
    }
    const auto deadline = std::chrono::steady_clock::now() + relay.timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (auto outcome = waits.outcome(*wait)) co_return *outcome;
        if (!node->is_connected(peer)) {
            waits.end(relay.ack, peer, wait);
            throw Error(relay.disconnect_text);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            waits.end(relay.ack, peer, wait);
            throw Error(std::string(wire::peer_message_name(relay.ack)) + " timed out after " +
                        std::to_string(relay.timeout.count()) + "s");
        }
        timer.expires_after(kPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool deliver_ack(ClusterNode& node, wire::PeerMessageKind ack, const Uuid& from, bool ok, std::string message) {
    return node.ack_waits().deliver(ack, from, AckOutcome{ok, std::move(message)});
}

}  // namespace velk::cluster
