// The node behind the daemon's one cluster interface (ClusterLink), for request routing and the
// domains alike, and behind the sessions' view of the cluster (ClusterSessions).
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/ack_waits.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "util/error.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace sm = wire::state_mutation;

namespace {

class NodeSeams final : public ClusterLink, public ClusterSessions {
public:
    explicit NodeSeams(std::shared_ptr<ClusterNode> node) : node_(std::move(node)) {}
    const std::shared_ptr<ClusterNode>& node() const { return node_; }

    bool is_clustered() const override { return node_->has_members(); }
    std::optional<Uuid> own_node_id() const override {
        if (!is_clustered()) return std::nullopt;
        return node_->node_id();
    }
    Uuid node_id() const override { return node_->node_id(); }
    std::optional<Uuid> leader_id() const override {
        if (!is_clustered()) return std::nullopt;
        return node_->leader_id();
    }
    std::vector<Uuid> connected_peers() const override { return node_->connected_peers(); }
    std::vector<Uuid> answering_peers() const override { return node_->answering_peers(); }
    std::vector<Uuid> known_members() const override { return node_->known_members(); }
    std::optional<std::string> peer_default_session_user(const Uuid& peer) const override {
        for (const auto& view : node_->peer_views())
            if (view.node_id == peer) return view.metadata.default_session_user;
        throw Error("node " + peer.to_string() + " is not linked to this node");
    }

    asio::awaitable<std::string> forward_request(Uuid target, std::string payload,
                                                 std::chrono::milliseconds timeout) override {
        co_return co_await node_->forward_request(target, std::move(payload), timeout);
    }
    asio::awaitable<std::string> forward_read(Uuid target, std::string payload,
                                              std::chrono::milliseconds timeout) override {
        co_return co_await node_->forward_request(target, std::move(payload), timeout, ClusterNode::OnLinkEnd::fail);
    }
    asio::awaitable<std::string> forward_repeatable(Uuid target, std::string payload,
                                                    std::chrono::milliseconds timeout) override {
        co_return co_await node_->forward_request(target, std::move(payload), timeout,
                                                  ClusterNode::OnLinkEnd::ask_again);
    }

    asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation mutation) override {
        co_await node_->apply_and_gossip_mutation(std::move(mutation));
    }
    asio::awaitable<wire::StateMutation> apply_local_mutation(wire::StateMutation mutation) override {
        node_->apply_local_mutation(mutation);
        co_return mutation;
    }
    asio::awaitable<void> gossip_mutation(wire::StateMutation mutation) override {
        node_->gossip_mutation(mutation);
        co_return;
    }
    void stamp_removal(wire::StateMutation& removal) const override {
        node_->state().stamp_removal(removal, now_utc());
    }
    bool keeps_replicated_state() const override { return true; }
    std::optional<wire::StateMutation> settled(const wire::StateMutation& change) const override {
        return node_->state().settled(change);
    }
    asio::awaitable<std::optional<wire::SessionSnapshot>> state_session_snapshot(Uuid session_id) override {
        co_return node_->state().session(session_id);
    }
    asio::awaitable<SessionOwner> state_session_owner(Uuid session_id) override {
        auto answer = node_->state().session_owner(session_id);
        SessionOwner out;
        out.node_id = answer.node_id;
        switch (answer.kind) {
            case replication::OwnerAnswer::Kind::unknown: out.kind = SessionOwner::Kind::unknown; break;
            case replication::OwnerAnswer::Kind::no_owner: out.kind = SessionOwner::Kind::no_owner; break;
            case replication::OwnerAnswer::Kind::node: out.kind = SessionOwner::Kind::node; break;
        }
        co_return out;
    }
    void merge_cluster_sessions(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                                std::vector<wire::SessionInfo>& others) const override {
        node_->state().merge_session_records(listed, owners, others);
    }
    asio::awaitable<void> prune_session(Uuid session_id) override {
        node_->state().apply_mutation(wire::StateMutation(sm::SessionRemoved{session_id}), now_utc());
        co_return;
    }

    Uuid subscribe_remote_output(Uuid owner, Uuid session_id, std::optional<std::uint64_t> from_seq,
                                 OutputSink sink) override {
        return node_->subscribe_remote_output(owner, session_id, from_seq, std::move(sink));
    }
    asio::awaitable<bool> remote_output_started(Uuid subscriber_id) override {
        co_return co_await node_->remote_output_started(subscriber_id);
    }
    void unsubscribe_remote_output(Uuid subscriber_id) override { node_->unsubscribe_output(subscriber_id); }

    asio::awaitable<PeerAck> ask_peer(Uuid peer, wire::PeerMessage action, PeerAsk ask) override {
        co_return co_await relay_with_ack(*node_, peer, std::move(action), std::move(ask));
    }
    std::vector<PeerVersion> peer_versions() const override {
        std::vector<PeerVersion> out;
        for (const auto& view : node_->peer_views()) out.push_back({view.node_id, view.metadata.version, true});
        for (const auto& view : node_->departed_peer_views())
            out.push_back({view.node_id, view.metadata.version, false});
        return out;
    }

    bool send_to_peer(const Uuid& peer, const wire::PeerMessage& message) override {
        return node_->send_to(peer, message);
    }
    bool broadcast_to_peers(const wire::PeerMessage& message) override {
        if (node_->stopped()) return false;
        node_->broadcast(message);
        return true;
    }
    bool broadcast_lossy_to_peers(const wire::PeerMessage& message) override {
        if (node_->stopped()) return false;
        node_->broadcast_lossy(message);
        return true;
    }

private:
    std::shared_ptr<ClusterNode> node_;
};

}  // namespace

void install_cluster_seams(DaemonContext& state, std::shared_ptr<ClusterNode> node,
                           sessions::SessionOwnership* sessions) {
    auto seams = std::make_shared<NodeSeams>(node);
    if (sessions) {
        auto live = sessions->live_owned();
        node->state().set_live_test([live](const Uuid& id) { return live->contains(id); });
        sessions->set_link(seams);
    }
    state.cluster = seams;
}

std::shared_ptr<ClusterNode> installed_cluster_node(const DaemonContext& daemon) {
    return installed_cluster_node(daemon.cluster);
}

std::shared_ptr<ClusterNode> installed_cluster_node(const std::shared_ptr<ClusterLink>& link) {
    auto seams = std::dynamic_pointer_cast<NodeSeams>(link);
    return seams ? seams->node() : nullptr;
}

void remove_cluster_seams(sessions::SessionOwnership* sessions) {
    if (sessions) sessions->set_link(nullptr);
}

void retire_cluster_link(DaemonContext& state) {
    // What the node still runs serves peers through the link.
    if (auto node = installed_cluster_node(state); node && node->running_tasks() > 0) return;
    state.cluster = std::make_shared<StandaloneClusterLink>();
}

}  // namespace velk::cluster
