#pragma once
// A domain's events relayed to every peer through the daemon's cluster link, in the order the
// source produced them; the loop ends with its channel, or once the link takes no more (the node
// stopped, or there is none).

#include <memory>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/cluster_link.hpp"
#include "util/awaitable.hpp"
#include "wire/peer_message.hpp"

namespace velk {

template <typename T, typename ToPeer>
boost::asio::awaitable<void> relay_to_peers(BroadcastReceiver<T> rx, std::weak_ptr<ClusterLink> weak, ToPeer to_peer) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        auto cluster = weak.lock();
        if (!cluster || !cluster->broadcast_to_peers(to_peer(*r.value))) co_return;
    }
}

}  // namespace velk
