#pragma once
// Acknowledged relays: one waiter per peer and kind of acknowledgement, a must-deliver send of
// the request and a wait with a fixed time-out, ended early when the peer's link goes down.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "daemon/core/cluster_link.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class ClusterNode;

using AckOutcome = PeerAck;
using AckRelay = PeerAsk;

// The acknowledgements one node waits for, each until it arrives or its waiter gives up.
class AckWaits {
public:
    struct Wait {
        std::optional<AckOutcome> outcome;
    };
    // A wait for `ack` from `peer`; none when one is waited for already.
    std::shared_ptr<Wait> begin(wire::PeerMessageKind ack, const Uuid& peer);
    // What arrived for `wait`, if anything yet.
    std::optional<AckOutcome> outcome(const Wait& wait) const;
    // The waiter gave up `wait`.
    void end(wire::PeerMessageKind ack, const Uuid& peer, const std::shared_ptr<Wait>& wait);
    // False when nobody waited for `ack` from `from`.
    bool deliver(wire::PeerMessageKind ack, const Uuid& from, AckOutcome outcome);

private:
    using Key = std::pair<wire::PeerMessageKind, Uuid>;
    mutable std::mutex mutex_;
    std::map<Key, std::shared_ptr<Wait>> waits_;
};

// Throws velk::Error with the relay's failure text: busy, the send's error, the time-out or a
// disconnect before the answer.
boost::asio::awaitable<AckOutcome> relay_with_ack(Lasting<ClusterNode> node, Uuid peer, wire::PeerMessage request,
                                                  AckRelay relay);

// The peer's acknowledgement (of kind `ack`) arrived; false when nobody waited for it.
bool deliver_ack(ClusterNode& node, wire::PeerMessageKind ack, const Uuid& from, bool ok, std::string message);

}  // namespace velk::cluster
