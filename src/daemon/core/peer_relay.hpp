#pragma once
// A domain's events relayed to every peer through the daemon's cluster link as messages of kind K
// (`to_payload` makes K's payload of each), in the order the source produced them; the loop ends
// with its channel, or once the link takes no more (the node stopped, or there is none).

#include <memory>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/cluster_link.hpp"
#include "util/awaitable.hpp"
#include "wire/peer_message.hpp"

namespace velk {

template <wire::PeerMessageKind K, typename T, typename ToPayload>
boost::asio::awaitable<void> relay_to_peers(BroadcastReceiver<T> rx, std::weak_ptr<ClusterLink> weak,
                                            ToPayload to_payload) {
    for (;;) {
        auto r = co_await rx.recv();
        if (r.status == RecvStatus::closed) co_return;
        if (r.status != RecvStatus::ok) continue;
        auto cluster = weak.lock();
        if (!cluster || !cluster->broadcast<K>(to_payload(*r.value))) co_return;
    }
}

}  // namespace velk
