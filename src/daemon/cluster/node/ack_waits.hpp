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

enum class AckKind { restart, tls, tunnel, daemon_update, self_update };

using AckOutcome = PeerAck;

struct AckRelay {
    AckKind kind;
    std::chrono::seconds timeout;
    std::string ack_name;   // "RestartNodeAck" …, for the time-out and disconnect texts
    std::string busy_text;  // "a restart of {} is already in progress" with {} the peer id
    std::string disconnect_text;
};

// Throws velk::Error with the relay's failure text: busy, the send's error, the time-out or a
// disconnect before the answer.
boost::asio::awaitable<AckOutcome> relay_with_ack(Lasting<ClusterNode> node, Uuid peer, wire::PeerMessage request,
                                                  AckRelay relay);

// The peer's acknowledgement arrived; false when nobody waited for it.
bool deliver_ack(const ClusterNode& node, AckKind kind, const Uuid& from, bool ok, std::string message);

// Asks `peer` to restart, or to update itself from the manifest, through `node` (the link's
// restart_peer and relay_self_update).
boost::asio::awaitable<AckOutcome> restart_peer(Lasting<ClusterNode> node, Uuid peer);
boost::asio::awaitable<AckOutcome> relay_self_update_to_peer(Lasting<ClusterNode> node, Uuid peer,
                                                             std::string manifest_url, std::optional<std::string> token,
                                                             bool refresh_artifacts);

}  // namespace velk::cluster
