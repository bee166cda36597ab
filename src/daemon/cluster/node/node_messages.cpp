// Who serves each peer message on this node (the node itself, or the domain the daemon's modules
// registered), and the changes the node makes and gossips itself.
#include "daemon/cluster/node/node_messages.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>
#include <utility>

#include "daemon/cluster/node/forwarded_serving.hpp"
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/remote_output.hpp"
#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/stream_stop.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/test_hold.hpp"
#include "util/test_hooks.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace sm = wire::state_mutation;
using PeerKind = wire::PeerMessage::Kind;

asio::awaitable<void> ClusterNode::apply_and_gossip_mutation(wire::StateMutation mutation) {
    apply_local_mutation(mutation);
    gossip_mutation(mutation);
    co_return;
}

void ClusterNode::apply_local_mutation(wire::StateMutation& mutation) {
    const SystemTime now = now_utc();
    // Records whose `updated_at` this node stamps before gossip, so the last writer wins.
    state_->stamp_change(mutation, now);
    state_->stamp_removal(mutation, now);
    state_->apply_mutation(mutation, now);
}

namespace {

// A test holds back this node's word of its sessions' records until its file appears.
asio::awaitable<void> gossip_once_held(ClusterNode* node, std::string file, wire::PeerMessage message) {
    co_await hold_for_test(std::move(file));
    node->broadcast(message);
}

bool held_for_test(const wire::StateMutation& mutation, std::optional<std::string>& file) {
    if (!mutation.get_if<sm::SessionCreated>() && !mutation.get_if<sm::SessionUpdated>()) return false;
    file = test_hooks::session_news_waits_for_file();
    return file && !std::filesystem::exists(*file);
}

}  // namespace

void ClusterNode::gossip_mutation(const wire::StateMutation& mutation) {
    if (log::enabled(log::Level::debug, kNodeTarget))
        log::debug(kNodeTarget, "gossiping mutation to peers",
                   {{"seq", state_->version()}, {"mutation", wire::debug_text(mutation)}});
    if (std::optional<std::string> file; held_for_test(mutation, file)) {
        // Sent once the hold ends, unless the node stops first (its tasks end with it).
        tasks_.spawn(executor_, gossip_once_held(this, std::move(*file), wire::state_mutation_message(mutation)));
        return;
    }
    // A streaming delta is live progress only: a peer too far behind may miss it, and must not
    // lose its link for that.
    const auto* line = mutation.get_if<sm::ChatLineAppended>();
    if (line && replication::is_transient_chat_line(line->entry.line))
        broadcast_lossy(wire::state_mutation_message(mutation));
    else
        broadcast(wire::state_mutation_message(mutation));
}

asio::awaitable<void> ClusterNode::remove_member(Uuid peer, bool gossip) {
    mark_removed(peer);
    trust_->revoke(peer);
    // Its links go with it, and so do those of members whose certificate only it confirmed.
    cut_untrusted_links();
    auto removals = state_->remove_member(peer, now_utc());
    for (auto& removal : removals) {
        if (const auto* s = removal.get_if<sm::SessionRemoved>())
            log::info(kNodeTarget, "removing session owned by removed peer",
                      {{"session_id", s->session_id.to_string()}, {"node_id", peer.to_string()}});
        else if (const auto* p = removal.get_if<sm::ProjectDeleted>())
            log::info(kNodeTarget, "removing project owned by removed peer",
                      {{"project_id", p->project_id.to_string()}, {"node_id", peer.to_string()}});
        if (gossip) broadcast(wire::state_mutation_message(removal));
        co_await host_->replicated_change(std::move(removal));
    }
}

// The kinds the node serves itself (server=node in peer_message.wire), each with its server, in
// the turn its kind declares. What the daemon is asked goes into the link's lane and the link
// reads on; what the node serves itself after the lane has run waits for it, so that no message
// overtakes the ones before it (an answer to a forwarded request, say, the change it made). The
// answer to a read waits for nothing, nor does a read of what no change touches: neither depends
// on what this node applies, and a lane slow to store a burst of changes kept a listing waiting
// for seconds.
namespace {

// What each of the node's own servers is given: the node that read the message (kept alive
// while the call runs) and the link it came on.
struct NodeServed {
    static constexpr std::string_view peer_server = PeerServers::kNode;
    std::shared_ptr<NodeMessageContext> call;
    const NodeMessageReach& node() const { return call->node; }
    const std::shared_ptr<NodeLink>& link() const { return call->link; }
};

struct NodeMessages {
    using Link = NodeLink;
    template <PeerKind kind>
    using Call = PeerCallOf<kind>;

    // A hello after the link's first is answered by nobody: the hello is the link's start.
    template <PeerKind kind>
    static asio::awaitable<void> repeated_hello(Call<kind> call) {
        log::debug(kNodeTarget, "peer message not handled by this node",
                   {{"peer", call.from.to_string()}, {"type", std::string(wire::peer_message_tag(kind))}});
        co_return;
    }

    static asio::awaitable<void> snapshot(NodeServed served, Call<PeerKind::StateSnapshot> call) {
        const NodeMessageReach& node = served.node();
        const std::shared_ptr<Link> link = served.link();
        const Uuid from = link->node_id;
        auto& snapshot = call.payload.state;
        SnapshotReport report;
        report.from = from;
        report.sender_version = snapshot.version;
        report.sender_has_projects_or_teams = !snapshot.projects.empty() || !snapshot.teams.empty();
        const auto verdict =
            node.snapshot_order.merge(from, link->link_id, snapshot.version, node.table.link_of(from) == link, [&] {
                log::info(kNodeTarget, "applying full state snapshot",
                          {{"version", snapshot.version},
                           {"sessions", snapshot.sessions.size()},
                           {"chats", snapshot.chats.size()},
                           {"from", from.to_string()}});
                report.ghosts = node.state.apply_snapshot(from, std::move(snapshot), now_utc());
            });
        if (verdict != SnapshotOrder::Verdict::applied) {
            log::info(kNodeTarget,
                      "passing over a state snapshot older than one applied from the peer's other connection",
                      {{"version", report.sender_version}, {"from", from.to_string()}});
            if (verdict == SnapshotOrder::Verdict::unordered) node.lifecycle.close(from, {link->link_id});
            co_return;
        }
        auto applied = node.host.snapshot_applied(std::move(report));
        co_await link->host_lane->push(std::move(applied));
    }

    static asio::awaitable<void> forward_mutation(NodeServed served, Call<PeerKind::ForwardMutation> call) {
        const std::shared_ptr<Link> link = served.link();
        auto forwarded = served.node().host.forwarded_mutation(link->node_id, std::move(call.payload.mutation));
        co_await link->host_lane->push(std::move(forwarded));
    }

    static asio::awaitable<void> forwarded_request(NodeServed served, Call<PeerKind::ForwardedRequest> call) {
        const NodeMessageReach& node = served.node();
        const std::shared_ptr<Link> link = served.link();
        auto& request = call.payload;
        if (link->silent_past_far_limit()) {
            node.serving.serve_unless_given_up(link, std::move(request));
            co_return;
        }
        auto room = std::move(served.call->room);
        if (!reads_only_own_records(request.payload)) co_await link->host_lane->idle();
        node.serving.spawn(link, std::move(request), std::move(room));
    }

    static asio::awaitable<void> forwarded_response(NodeServed served, Call<PeerKind::ForwardedResponse> call) {
        const NodeMessageReach& node = served.node();
        const std::shared_ptr<Link> link = served.link();
        const auto& answer = call.payload;
        if (!node.waiting.awaits_read(link->node_id, answer.request_id)) co_await link->host_lane->idle();
        node.waiting.deliver(link->node_id, answer);
    }

    // The link reads on once the stream takes everything the session prints: a subscriber takes
    // the answer to a request it sends right behind its subscription for the start.
    static asio::awaitable<void> subscribe_output(NodeServed served, Call<PeerKind::SubscribeOutput> call) {
        auto begun = served.node().output.spawn_served(call.from, std::move(call.payload));
        co_await begun->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    }

    static asio::awaitable<void> unsubscribe_output(NodeServed served, Call<PeerKind::UnsubscribeOutput> call) {
        served.node().relay.stop_served(call.payload.subscriber_id);
        co_return;
    }

    static asio::awaitable<void> output(NodeServed served, Call<PeerKind::SessionOutput> call) {
        served.node().output.deliver(call.from, call.payload);
        co_return;
    }

    static asio::awaitable<void> resync(NodeServed served, Call<PeerKind::SessionResyncRequired> call) {
        served.node().output.resync(call.from, call.payload);
        co_return;
    }

    // Metrics arrive every few seconds; clients learn of them with the next status they ask for.
    static asio::awaitable<void> metrics(NodeServed served, Call<PeerKind::PeerMetricsAnnounce> call) {
        auto& metrics = call.payload.metrics;
        served.node().table.update(call.from, [&](Link& announcer) { announcer.metrics = metrics; });
        co_return;
    }

    static asio::awaitable<void> cli_version(NodeServed served, Call<PeerKind::PeerCliVersionAnnounce> call) {
        const NodeMessageReach& node = served.node();
        const auto& version = call.payload.version;
        node.table.update(call.from, [&](Link& announcer) { announcer.metadata.cli_version = version; });
        node.host.peer_metadata_changed();
        co_return;
    }

    // A list that came on a connection the peer no longer writes on (one it is finishing, or a
    // spare) may be older than what the link brought since: it is not judged.
    static asio::awaitable<void> ownership(NodeServed served, Call<PeerKind::SessionOwnershipAnnounce> call) {
        const NodeMessageReach& node = served.node();
        const std::shared_ptr<Link> link = served.link();
        const Uuid from = link->node_id;
        if (node.table.link_of(from) != link) co_return;
        auto announced =
            node.host.sessions_announced(from, std::move(call.payload.sessions), node.state.session_ids_of(from));
        co_await link->host_lane->push(std::move(announced));
    }

    static asio::awaitable<void> pty_input(NodeServed served, Call<PeerKind::PeerSendPtyInput> call) {
        const std::shared_ptr<Link> link = served.link();
        auto& input = call.payload;
        auto writing =
            served.node().host.peer_pty_input(input.session_id, std::move(input.data), std::move(input.connection_id));
        co_await link->host_lane->push(std::move(writing));
    }

    // A replicated change: applied to the state here, then brought to the local records in the lane.
    template <PeerKind kind>
    static asio::awaitable<void> replicated(NodeServed served, Call<kind> call) {
        const NodeMessageReach& node = served.node();
        const std::shared_ptr<Link> link = served.link();
        const Uuid from = link->node_id;
        if constexpr (kind == PeerKind::SessionUpserted) {
            log::debug(kNodeTarget, "applying replicated session update",
                       {{"session_id", call.payload.session.info.id.to_string()}});
            node.state.apply_peer_session_update(call.payload.session, from, now_utc());
        }
        std::optional<wire::StateMutation> change =
            wire::peer_message_change(wire::PeerMessage(std::move(call.payload)));
        if constexpr (kind != PeerKind::SessionUpserted) node.state.apply_peer_mutation(*change, from, now_utc());
        auto applied = node.host.replicated_change(std::move(*change));
        co_await link->host_lane->push(std::move(applied));
    }

    // Every replication message the schema gives the node, whatever record it carries.
    template <std::size_t... i>
    static void add_replicated(PeerServers::Of<NodeServed>& node, std::index_sequence<i...>) {
        (add_if_replicated<static_cast<PeerKind>(i)>(node), ...);
    }
    template <PeerKind kind>
    static void add_if_replicated(PeerServers::Of<NodeServed>& node) {
        if constexpr (wire::peer_message_replicates(kind) && wire::peer_message_server(kind) == PeerServers::kNode)
            node.add<kind>(replicated<kind>);
    }

    static void add(PeerServers& servers) {
        auto node = servers.of_call<NodeServed>([](const PeerCall& call) -> std::optional<NodeServed> {
            return NodeServed{std::static_pointer_cast<NodeMessageContext>(call.link)};
        });
        node.add<PeerKind::PeerHello>(repeated_hello<PeerKind::PeerHello>);
        node.add<PeerKind::PeerHelloAck>(repeated_hello<PeerKind::PeerHelloAck>);
        node.add<PeerKind::StateSnapshot>(snapshot);
        node.add<PeerKind::ForwardMutation>(forward_mutation);
        node.add<PeerKind::ForwardedRequest>(forwarded_request);
        node.add<PeerKind::ForwardedResponse>(forwarded_response);
        node.add<PeerKind::SubscribeOutput>(subscribe_output);
        node.add<PeerKind::UnsubscribeOutput>(unsubscribe_output);
        node.add<PeerKind::SessionOutput>(output);
        node.add<PeerKind::SessionResyncRequired>(resync);
        node.add<PeerKind::PeerMetricsAnnounce>(metrics);
        node.add<PeerKind::PeerCliVersionAnnounce>(cli_version);
        node.add<PeerKind::SessionOwnershipAnnounce>(ownership);
        node.add<PeerKind::PeerSendPtyInput>(pty_input);
        add_replicated(node, std::make_index_sequence<wire::peer_message_kind_count>{});
    }
};

}  // namespace

void register_node_servers(PeerServers& servers) { NodeMessages::add(servers); }

namespace {

// What the daemon is asked in the link's lane holds the room its frame took until it has run.
asio::awaitable<void> holding(asio::awaitable<void> served, std::shared_ptr<MemoryHold> room) {
    co_await std::move(served);
}

}  // namespace

asio::awaitable<void> ClusterNode::handle_peer_message(std::shared_ptr<Link> link, wire::PeerMessage message,
                                                       std::shared_ptr<MemoryHold> room) {
    const Uuid from = link->node_id;
    const auto kind = message.kind();
    // The build checks that each kind has its server.
    const auto* entry = peer_servers_->find(kind);
    // Held while the server runs, as what the domains' servers reach is the daemon's.
    const auto daemon = host_->daemon_held();
    const bool node_serves = wire::peer_message_server(kind) == PeerServers::kNode;
    if (!entry || (!daemon && !node_serves)) {
        log::debug(kNodeTarget, "peer message not handled by this node",
                   {{"peer", from.to_string()}, {"type", std::string(wire::peer_message_tag(kind))}});
        co_return;
    }
    auto answer = [weak = weak_from_this(), from](const wire::PeerMessage& reply) {
        auto node = weak.lock();
        return node && node->send_to(from, reply);
    };
    auto context = std::make_shared<NodeMessageContext>(shared_from_this(), *messages_, link);
    context->room = room;
    PeerCall call{from, std::move(message), std::move(answer), executor_, context};
    auto served = entry->server(std::move(call));
    const auto turn = wire::peer_message_turn(kind);
    if (turn == PeerServers::Turn::lane) {
        // Named: g++ 12 destroys a temporary argument of an awaited call twice.
        auto held = holding(std::move(served), std::move(room));
        co_await link->host_lane->push(std::move(held));
        co_return;
    }
    if (turn == PeerServers::Turn::after_lane) co_await link->host_lane->idle();
    co_await std::move(served);
}

bool ClusterNode::apply_forwarded(const Uuid& from, wire::StateMutation& change) {
    const SystemTime now = now_utc();
    state_->stamp_removal(change, now);
    const wire::SessionSnapshot* session = nullptr;
    if (const auto* created = change.get_if<sm::SessionCreated>()) session = &created->session;
    if (const auto* updated = change.get_if<sm::SessionUpdated>()) session = &updated->session;
    const bool changed =
        session ? state_->apply_peer_session_update(*session, from, now) : state_->apply_mutation(change, now);
    // Sent on as its replication message, which no node relays: each peer gets it once from
    // here, and a copy that changed nothing here is nothing new for the others either. A
    // streaming delta is never stored, so it always goes on, as live progress.
    const auto* line = change.get_if<sm::ChatLineAppended>();
    if (line && replication::is_transient_chat_line(line->entry.line)) {
        broadcast_lossy(wire::state_mutation_message(change), from);
    } else if (changed) {
        // A copy of a session of this node that no longer runs here went out as its removal.
        const bool ghost = session && !state_->session(session->info.id);
        broadcast(
            ghost ? wire::PeerMessage(pm::SessionRemoved{session->info.id}) : wire::state_mutation_message(change),
            from);
    }
    return changed;
}

}  // namespace velk::cluster
