// What a link retired from the table still brings that is served (link_lifecycle.hpp).
#include "daemon/cluster/node/forwarded_serving.hpp"
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/node_internal.hpp"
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
                ForwardedServing::not_served(link->node_id, *request);
            else
                serving_->spawn(link, std::move(*request), frame.room);
        } else if (const auto* answer = message.get_if<pm::ForwardedResponse>())
            waiting_->deliver(link->node_id, *answer);
    } catch (const std::exception&) {
    }
}

}  // namespace velk::cluster
