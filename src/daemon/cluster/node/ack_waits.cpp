#include "daemon/cluster/node/ack_waits.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "daemon/cluster/node/cluster_node.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 100ms;

struct Slot {
    std::optional<AckOutcome> outcome;
};

using Key = std::tuple<const ClusterNode*, wire::PeerMessageKind, Uuid>;
std::mutex table_mutex;
std::map<Key, std::shared_ptr<Slot>>& table() {
    static std::map<Key, std::shared_ptr<Slot>> waiters;
    return waiters;
}

void remove(const Key& key, const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(table_mutex);
    if (auto it = table().find(key); it != table().end() && it->second == slot) table().erase(it);
}

std::string fill(std::string text, const std::string& value) {
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

asio::awaitable<AckOutcome> relay_with_ack(Lasting<ClusterNode> node, Uuid peer, wire::PeerMessage request,
                                           AckRelay relay) {
    const Key key{&*node, relay.ack, peer};
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(table_mutex);
        if (table().contains(key)) throw Error(fill(relay.busy_text, peer.to_string()));
        table()[key] = slot;
    }
    if (!node->send_to(peer, request)) {
        remove(key, slot);
        throw Error("peer not connected: " + peer.to_string());
    }
    const auto deadline = std::chrono::steady_clock::now() + relay.timeout;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            std::lock_guard lock(table_mutex);
            if (slot->outcome) co_return *slot->outcome;
        }
        if (!node->is_connected(peer)) {
            remove(key, slot);
            throw Error(relay.disconnect_text);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            remove(key, slot);
            throw Error(std::string(wire::peer_message_name(relay.ack)) + " timed out after " +
                        std::to_string(relay.timeout.count()) + "s");
        }
        timer.expires_after(kPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

bool deliver_ack(const ClusterNode& node, wire::PeerMessageKind ack, const Uuid& from, bool ok, std::string message) {
    std::lock_guard lock(table_mutex);
    auto it = table().find(Key{&node, ack, from});
    if (it == table().end()) return false;
    it->second->outcome = AckOutcome{ok, std::move(message)};
    table().erase(it);
    return true;
}

}  // namespace velk::cluster
