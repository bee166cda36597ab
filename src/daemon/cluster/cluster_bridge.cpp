#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"

#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "daemon/cluster/remote_output_stream.hpp"
#include "daemon/cluster/settings_sync.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/rpc/daemon_state.hpp"
#include "daemon/rpc/dispatch.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/session_attachments.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_follow.hpp"
#include "daemon/sessions/session_input.hpp"
#include "daemon/sessions/session_mirrors.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"
#include "util/version.hpp"
#include "wire/json/writer.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace sm = wire::state_mutation;

namespace {

std::string encode_replies(const rpc::Replies& replies) {
    std::string out = "[";
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (i) out += ',';
        out += rpc::encode_server_message(replies[i]);
    }
    out += ']';
    return out;
}

asio::awaitable<void> leave_logging_failure(asio::awaitable<void> leaving) {
    try {
        co_await std::move(leaving);
    } catch (const std::exception& error) {
        log::warn(log_target::cluster_bridge, "failed to leave the cluster after every peer refused our token",
                  {{"error", error.what()}});
    }
}

}  // namespace

std::shared_ptr<const void> ClusterBridge::daemon_held() const { return state_.lock(); }

// The local copy of a session follows what the replicated state now holds for it.
asio::awaitable<void> ClusterBridge::follow_session(std::shared_ptr<rpc::DaemonState> state, Uuid id) {
    auto needs = needs_();
    const sessions::FollowParts follow{needs.session_ownership, needs.session_lookups, needs.session_mirrors,
                                       needs.session_channels};
    co_await sessions::follow_replicated_session(follow, id);
}

asio::awaitable<void> ClusterBridge::replicated_change(wire::StateMutation change) {
    co_await hold_for_test(test_hooks::peer_change_waits_for_file());
    auto state = state_.lock();
    if (!state) co_return;
    // The stores take what the state settled on, never a change as it came.
    if (auto node = node_.lock())
        if (auto settled = node->state().settled(change)) change = std::move(*settled);
    // The build checks that every kind has an applier; a daemon put together without one says so.
    const auto* apply = state->replicated_records ? state->replicated_records->change(change.kind()) : nullptr;
    if (!apply) {
        log::warn(log_target::cluster_bridge, "no applier for replicated change",
                  {{"change", std::string(wire::state_mutation_name(change.kind()))}});
        co_return;
    }
    try {
        auto applying = (*apply)(std::move(change));
        co_await std::move(applying);
    } catch (const std::exception& e) {
        log::warn(log_target::cluster_bridge, "failed to apply replicated change", {{"error", e.what()}});
    }
}

// Applied and sent on once like a change of the peer's own, and kept in this node's stores as
// such. While a session's owner is linked, only the owner removes it; a session live here stays
// and is announced again, so that the sender and whoever it told have it back.
asio::awaitable<void> ClusterBridge::forwarded_mutation(Uuid from, wire::StateMutation change) {
    auto node = node_.lock();
    auto state = state_.lock();
    if (!node || !state) co_return;
    if (const auto* removed = change.get_if<sm::SessionRemoved>()) {
        const Uuid id = removed->session_id;
        const auto owner = node->state().session_owner(id);
        const bool named = owner.kind == replication::OwnerAnswer::Kind::node && owner.node_id != from;
        // Also when the state here no longer names this node: sent on from here, the removal
        // would be the owner's own, which no later copy of the session lifts.
        const auto lookups = needs_().session_lookups;
        if (lookups && lookups->is_local_live_session(id)) {
            if (auto mirrors = needs_().session_mirrors) co_await mirrors->reassert_after_refused_removal(id);
            co_return;
        }
        if (named && node->is_connected(owner.node_id)) {
            log::warn(
                log_target::cluster_bridge,
                "ignoring forwarded SessionRemoved from non-owner while owner is connected (owner-authoritative)",
                {{"session_id", id.to_string()}, {"from", from.to_string()}, {"owner", owner.node_id.to_string()}});
            co_return;
        }
    }
    node->apply_forwarded(from, change);
    co_await replicated_change(std::move(change));
}

asio::awaitable<std::string> ClusterBridge::serve_forwarded_request(Uuid from, std::string payload) {
    auto state = state_.lock();
    if (!state) throw Error("daemon is shutting down");
    wire::ClientMessage message;
    try {
        message = rpc::decode_client_message_in_place(payload);
    } catch (const std::exception& e) {
        co_return encode_replies({rpc::error_message(std::string("invalid forwarded message: ") + e.what())});
    }
    log::info("velk_daemon::server", "server: dispatch_forwarded: handling forwarded message",
              {{"message", std::string(wire::client_message_name(message.kind()))}});
    if (auto refusal = forwarded_refusal(message.kind())) co_return encode_replies({rpc::error_message(*refusal)});
    // Served in the name of the peer's client that asked: its connection holds the claims.
    rpc::ConnectionContext ctx;
    ctx.forwarded = true;
    ctx.forwarded_by = from;
    ctx.connection_id = wire::client_message_connection(message).value_or("");
    ctx.client_name = "cluster peer";
    if (const auto* claim = message.get_if<wire::client_message::ClaimSession>()) {
        ctx.client_name = claim->client_name.value_or("unknown");
        if (!claim->connection_id) ctx.connection_id = *ctx.client_name;
    }
    rpc::Replies replies;
    try {
        replies = co_await rpc::serve_request(state, ctx, message);
    } catch (const Error& e) {
        replies = {rpc::error_message(e.message())};
    } catch (const std::exception& e) {
        replies = {rpc::error_message(e.what())};
    }
    co_return encode_replies(replies);
}

asio::awaitable<void> ClusterBridge::stream_session_output(Uuid session_id, std::optional<std::uint64_t> from_seq,
                                                           OutputRelay sink) {
    auto state = state_.lock();
    if (!state) throw Error("daemon is shutting down");
    auto needs = needs_();
    state.reset();
    if (!needs.session_lookups || !needs.session_attachments) throw Error("daemon is shutting down");
    auto lookups = std::move(needs.session_lookups);
    auto attachments = std::move(needs.session_attachments);
    co_await relay_session_output(std::move(lookups), std::move(attachments), session_id, from_seq, std::move(sink));
}

// Written here under the connection the peer typed it for, or dropped: nothing answers.
asio::awaitable<void> ClusterBridge::peer_pty_input(Uuid session_id, std::string data, std::string connection_id) {
    auto state = state_.lock();
    if (!state) co_return;
    auto input = needs_().session_input;
    state.reset();
    if (!input) co_return;
    log::trace(log_target::cluster_bridge, "PeerSendPtyInput: direct input from peer",
               {{"session_id", session_id.to_string()}, {"data_len", data.size()}});
    try {
        co_await input->send_pty_input(session_id, std::move(data), connection_id);
    } catch (const std::exception& e) {
        log::warn(log_target::cluster_bridge, "PeerSendPtyInput: write failed",
                  {{"session_id", session_id.to_string()}, {"connection_id", connection_id}, {"error", e.what()}});
    }
}

namespace {

OwnMetadataSources own_sources(rpc::DaemonState& state, const ClusterNeeds& needs) {
    return {state.config,      needs.local_addresses, needs.tunnel_identity,
            &state.executable, state.cli_version,     state.agent_reach.tls_enabled};
}

}  // namespace

wire::NodeMetadata ClusterBridge::metadata() {
    auto state = state_.lock();
    if (!state) return {};
    return own_node_metadata(own_sources(*state, needs_()), advertise_address_);
}

// A peer keeps what a hello says of the executable for the life of the link: it is sent once known.
asio::awaitable<wire::NodeMetadata> ClusterBridge::hello_metadata() {
    auto state = state_.lock();
    if (!state) co_return wire::NodeMetadata{};
    co_await state->executable.daemon_hash.known();
    co_return own_node_metadata(own_sources(*state, needs_()), advertise_address_);
}

void ClusterBridge::peer_metadata_changed() {
    if (auto state = state_.lock()) needs_().channels->cluster_role_tx.send(Signal{});
}

void ClusterBridge::membership_changed() {
    if (auto state = state_.lock()) {
        auto needs = needs_();
        needs.channels->cluster_role_tx.send(Signal{});
        // A peer that (re)joins learns of the sessions this node runs.
        if (needs.session_mirrors && needs.session_control && tasks_) {
            auto reassert = [](std::shared_ptr<sessions::SessionMirrors> mirrors) -> asio::awaitable<void> {
                co_await mirrors->reassert_owned_sessions();
            };
            tasks_->spawn(needs.session_control->executor(), reassert(std::move(needs.session_mirrors)),
                          TaskScope::Work::request);
        }
    }
}

void ClusterBridge::all_peers_rejected_token() {
    auto state = state_.lock();
    auto node = node_.lock();
    if (!state || !node || !leave_for_readoption_ || !tasks_) return;
    auto executor = node->executor();
    tasks_->spawn(executor, leave_logging_failure(leave_for_readoption_(std::move(node))), TaskScope::Work::request);
}

// The sessions module judges what the member's list leaves out.
asio::awaitable<void> ClusterBridge::sessions_announced(Uuid from, std::vector<Uuid> listed, std::vector<Uuid> held) {
    auto state = state_.lock();
    if (!state || !node_.lock() || !state->peer_servers || !state->peer_servers->sessions_announced()) co_return;
    co_await state->peer_servers->sessions_announced()(from, std::move(listed), std::move(held));
}

void ClusterBridge::peer_connected(const Uuid& peer) {
    auto state = state_.lock();
    auto node = node_.lock();
    if (!state || !node) return;
    // Its clients were told by membership_changed, just before.
    log::info(log_target::cluster_bridge, "cluster bridge: peer connected - pushing ClusterStatus",
              {{"peer", peer.to_string()}});
    send_settings_to_peer(needs_(), node, peer);
    if (state->peer_servers)
        for (const auto& greeter : state->peer_servers->greetings()) greeter.greeting(peer);
}

}  // namespace velk::cluster
