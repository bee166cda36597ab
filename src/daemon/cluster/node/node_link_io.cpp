// What the links' lifecycle (link_lifecycle.hpp) asks of the node beyond the messages it serves.
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/parts/peer_budgets.hpp"
#include "daemon/cluster/parts/recent_answers.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {

namespace pm = wire::peer_message;

// What a cut link still brings is not the peer's word any more (the next link resnapshots), but
// the requests on it are served: their answers go on the next link, and the asker, who sent them
// before it learnt of the cut, is not left to wait out the grace for nothing. The answers on it
// are taken too: the peer wrote them before it learnt of the cut, and would not send them again.
void ClusterNode::serve_request_of_retired(const std::shared_ptr<Link>& link, const PeerFrame& frame) {
    const auto type = peer_frame_type(frame);
    if ((type != "forwarded_request" && type != "forwarded_response") || was_removed(link->node_id)) return;
    try {
        auto message = wire::deserialize_peer_message(frame.data);
        if (auto* request = message.get_if<pm::ForwardedRequest>()) {
            if (link->silent_past_far_limit())
                not_served(link->node_id, *request);
            else
                spawn_forwarded(link, std::move(*request), frame.room);
        } else if (const auto* answer = message.get_if<pm::ForwardedResponse>())
            deliver_response(link->node_id, *answer);
    } catch (const std::exception&) {
    }
}

// What a link reads takes room of its peer's budget, and it is not read while there is none.
void ClusterNode::equip(const std::shared_ptr<Link>& link) {
    auto budget = peer_budgets_->of(link->node_id);
    std::weak_ptr<ClusterNode> weak = weak_from_this();
    link->gate = LinkGate::make(link->socket->executor(), budget, kLinkRequests, [weak, peer = link->node_id] {
        auto node = weak.lock();
        return node && node->recent_answers_->keeps(peer);
    });
    link->builds = std::make_shared<AsyncSemaphore>(kLinkBuilds);
    auto give_way = [weak, peer = link->node_id, level = budget.get()](std::size_t bytes) {
        auto node = weak.lock();
        return node && node->recent_answers_->give_way(peer, *level, bytes);
    };
    link->socket->reserve_reads_from(std::move(budget), std::move(give_way));
}

}  // namespace velk::cluster
