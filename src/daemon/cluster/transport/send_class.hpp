#pragma once
// What a send does when the peer's outbound queue has no room, by kind of message alone, as each
// kind declares it (class= in peer_message.wire):
// - awaitable (requests, their answers, subscriptions, node control): waits up to 8 s;
// - critical (the hello, snapshots, replicated changes, terminal input): fails at once, and the
//   peer, whose copy of the state would fall behind, is cut to be resnapshotted;
// - lossy (output, announcements, notices): dropped, and the send still succeeds.
#include <chrono>

#include "wire/peer_message.hpp"

namespace velk::cluster {

using SendClass = wire::PeerSendClass;

inline constexpr std::chrono::seconds kAwaitableSendWait{8};
// Room of each of a link's two outbound queues (session output has its own).
inline constexpr std::size_t kPeerQueueCapacity = 256;
// Forwarded requests that may wait on one peer's answers at a time: each answer and the news of
// the change it made take two of that peer's places back to this node, and three quarters of them
// are left to everything else.
inline constexpr std::size_t kForwardsInFlight = kPeerQueueCapacity / 8;

constexpr SendClass send_class(wire::PeerMessageKind kind) { return wire::peer_message_send_class(kind); }

}  // namespace velk::cluster
