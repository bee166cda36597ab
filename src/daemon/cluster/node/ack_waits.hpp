#pragma once
// Acknowledged relays: one waiter per peer and kind of acknowledgement, a must-deliver send of
// the request and a wait with a fixed time-out, ended early when the peer's link goes down.

#include <chrono>
#include <optional>
#include <string>

#include "daemon/core/cluster_link.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

class ClusterNode;

using AckOutcome = PeerAck;
using AckRelay = PeerAsk;

// Throws velk::Error with the relay's failure text: busy, the send's error, the time-out or a
// disconnect before the answer.
boost::asio::awaitable<AckOutcome> relay_with_ack(Lasting<ClusterNode> node, Uuid peer, wire::PeerMessage request,
                                                  AckRelay relay);

// The peer's acknowledgement (of kind `ack`) arrived; false when nobody waited for it.
bool deliver_ack(const ClusterNode& node, wire::PeerMessageKind ack, const Uuid& from, bool ok, std::string message);

}  // namespace velk::cluster
