#pragma once
// A clustered node for handler tests: forwarded requests are recorded and answered by `answer`
// (which may throw); the changes handed to replication and the messages broadcast to the peers
// are recorded instead of sent.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/cluster_link.hpp"
#include "wire/notes.hpp"
#include "wire/peer_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::test {

class FakeClusterLink final : public ClusterLink {
public:
    struct Call {
        Uuid target;
        std::string payload;
        std::chrono::milliseconds timeout{};
    };

    Uuid own = Uuid::new_v4();
    Uuid leader = own;
    std::vector<Uuid> peers;
    std::vector<Call> calls;
    std::function<std::string(const Call&)> answer = [](const Call&) { return std::string("[]"); };
    std::vector<wire::StateMutation> mutations;
    // What the replicated state settled on for a change; nothing unless set.
    std::function<std::optional<wire::StateMutation>(const wire::StateMutation&)> settle;

    bool is_clustered() const override { return true; }
    bool keeps_replicated_state() const override { return true; }
    std::optional<Uuid> own_node_id() const override { return own; }
    Uuid node_id() const override { return own; }
    std::optional<Uuid> leader_id() const override { return leader; }
    std::vector<Uuid> connected_peers() const override { return peers; }
    boost::asio::awaitable<std::string> forward_request(Uuid target, std::string payload,
                                                        std::chrono::milliseconds timeout) override {
        calls.push_back({target, std::move(payload), timeout});
        co_return answer(calls.back());
    }
    std::optional<wire::StateMutation> settled(const wire::StateMutation& change) const override {
        if (!settle) return std::nullopt;
        return settle(change);
    }
    boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation m) override {
        mutations.push_back(std::move(m));
        co_return;
    }
    std::vector<wire::PeerMessage> broadcasts;
    // The shared notes settings among them.
    std::vector<wire::SharedNotesConfig> notes_shared;
    // A node that has stopped takes no broadcast.
    bool node_stopped = false;
    bool broadcast_to_peers(const wire::PeerMessage& message) override {
        if (node_stopped) return false;
        broadcasts.push_back(message);
        if (const auto* notes = message.get_if<wire::peer_message::SyncNotesConfig>()) {
            notes_shared.push_back(notes->config);
            told.push_back(message.kind());
        }
        return true;
    }
    std::vector<wire::PeerMessage> lossy_broadcasts;
    bool broadcast_lossy_to_peers(const wire::PeerMessage& message) override {
        if (node_stopped) return false;
        lossy_broadcasts.push_back(message);
        return true;
    }
    // What went to one peer, and the kinds of all that went to the peers (the shared notes
    // settings among them) in the order sent.
    std::vector<std::pair<Uuid, wire::PeerMessage>> sent;
    std::vector<wire::PeerMessage::Kind> told;
    bool send_to_peer(const Uuid& peer, const wire::PeerMessage& message) override {
        sent.emplace_back(peer, message);
        told.push_back(message.kind());
        return true;
    }
};

}  // namespace velk::test
