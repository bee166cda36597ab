// Output of sessions that other nodes run, followed by this node's clients (remote_output.hpp).
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/remote_output.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

Uuid ClusterNode::subscribe_remote_output(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq,
                                          OutputSink sink) {
    return output_->follow(owner, session_id, from_seq, std::move(sink));
}

asio::awaitable<bool> ClusterNode::remote_output_started(Uuid follower_id) { return output_->started(follower_id); }

void ClusterNode::unsubscribe_output(Uuid follower_id) { output_->leave(follower_id); }

}  // namespace velk::cluster
