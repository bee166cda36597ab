#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"

#include "daemon/cluster/answer_bytes.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/own_metadata.hpp"
#include "daemon/cluster/parts/forwarded_dispatch.hpp"
#include "daemon/cluster/remote_output_stream.hpp"
#include "daemon/cluster/settings_sync.hpp"
#include "daemon/core/executable_facts.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/rpc/connection_context.hpp"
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

std::shared_ptr<const void> ClusterBridge::daemon_held() const { return hold_daemon_ ? hold_daemon_() : nullptr; }

asio::awaitable<void> ClusterBridge::replicated_change(wire::StateMutation change) {
    co_await hold_for_test(test_hooks::peer_change_waits_for_file());
    const auto daemon = daemon_held();
    const auto records = replicated_records_.lock();
    if (!daemon) co_return;
    // The stores take what the state settled on, never a change as it came.
    if (auto node = node_.lock())
        if (auto settled = node->state().settled(change)) change = std::move(*settled);
    // The build checks that every kind has an applier; a daemon put together without one says so.
    const auto* apply = records ? records->change(change.kind()) : nullptr;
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
    const auto daemon = daemon_held();
    if (!node || !daemon) co_return;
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
    const auto daemon = daemon_held();
    if (!daemon || !serve_request_) throw Error("daemon is shutting down");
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
        replies = co_await serve_request_(ctx, message);
    } catch (const Error& e) {
        replies = {rpc::error_message(e.message())};
    } catch (const std::exception& e) {
        replies = {rpc::error_message(e.what())};
    }
    co_return encode_replies(replies);
}

asio::awaitable<std::optional<NodeHost::AnswerBytes>> ClusterBridge::answer_bytes(std::string payload) {
    auto running = needs_.if_running();
    if (!running) co_return std::nullopt;
    auto lookups = std::move(running->session_lookups);
    running.reset();
    wire::ClientMessage message;
    try {
        message = rpc::decode_client_message_in_place(payload);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    co_return co_await forwarded_answer_bytes(std::move(lookups), std::move(message));
}

asio::awaitable<void> ClusterBridge::stream_session_output(Uuid session_id, std::optional<std::uint64_t> from_seq,
                                                           OutputRelay sink) {
    auto running = needs_.if_running();
    if (!running) throw Error("daemon is shutting down");
    auto needs = std::move(*running);
    if (!needs.session_lookups || !needs.session_attachments) throw Error("daemon is shutting down");
    auto lookups = std::move(needs.session_lookups);
    auto attachments = std::move(needs.session_attachments);
    co_await relay_session_output(std::move(lookups), std::move(attachments), session_id, from_seq, std::move(sink));
}

// Written here under the connection the peer typed it for, or dropped: nothing answers.
asio::awaitable<void> ClusterBridge::peer_pty_input(Uuid session_id, std::string data, std::string connection_id) {
    auto running = needs_.if_running();
    if (!running) co_return;
    auto input = std::move(running->session_input);
    running.reset();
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

wire::NodeMetadata ClusterBridge::metadata() {
    auto needs = needs_.if_running();
    if (!needs) return {};
    return own_node_metadata(needs->own, advertise_address_);
}

// A peer keeps what a hello says of the executable for the life of the link: it is sent once known.
asio::awaitable<wire::NodeMetadata> ClusterBridge::hello_metadata() {
    // Held while it waits, so that the answer is made of a daemon that still runs.
    const auto daemon = daemon_held();
    auto needs = needs_.if_running();
    if (!daemon || !needs || !needs->own.executable) co_return wire::NodeMetadata{};
    co_await needs->own.executable->daemon_hash.known();
    co_return own_node_metadata(needs->own, advertise_address_);
}

void ClusterBridge::peer_metadata_changed() {
    if (auto needs = needs_.if_running()) needs->channels->cluster_role_tx.send(Signal{});
}

void ClusterBridge::membership_changed() {
    if (auto running = needs_.if_running()) {
        auto& needs = *running;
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
    auto node = node_.lock();
    if (!daemon_held() || !node || !leave_for_readoption_ || !tasks_) return;
    auto executor = node->executor();
    tasks_->spawn(executor, leave_logging_failure(leave_for_readoption_(std::move(node))), TaskScope::Work::request);
}

// The sessions domain judges what the member's list leaves out.
asio::awaitable<void> ClusterBridge::sessions_announced(Uuid from, std::vector<Uuid> listed, std::vector<Uuid> held) {
    const auto daemon = daemon_held();
    auto needs = needs_.if_running();
    if (!daemon || !node_.lock() || !needs) co_return;
    sessions::AnnounceParts parts{needs->session_mirrors, needs->session_channels, needs->cluster};
    co_await sessions::sessions_announced(phantom_misses_, std::move(parts), from, std::move(listed), std::move(held));
}

void ClusterBridge::peer_connected(const Uuid& peer, const wire::NodeMetadata& metadata,
                                   const std::optional<std::string>& dial_addr) {
    const auto daemon = daemon_held();
    auto node = node_.lock();
    if (!daemon || !node) return;
    // Its clients were told by membership_changed, just before.
    log::info(log_target::cluster_bridge, "cluster bridge: peer connected - pushing ClusterStatus",
              {{"peer", peer.to_string()}});
    send_settings_to_peer(needs_(), node,
                          LinkedPeer{peer, metadata.display_name, dial_addr.value_or(""), metadata.tunnel_endpoint_id});
    if (const auto servers = peer_servers_.lock())
        for (const auto& greeter : servers->greetings()) greeter.greeting(peer);
}

}  // namespace velk::cluster
