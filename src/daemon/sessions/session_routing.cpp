#include "daemon/sessions/session_routing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/rpc/message_codec.hpp"
#include "wire/messages.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "util/error.hpp"

namespace velk::server {

namespace asio = boost::asio;
namespace sm = wire::server_message;
using K = wire::ClientMessage::Kind;

namespace {

constexpr auto kForwardTimeout = std::chrono::seconds(10);
constexpr auto kProbeBudget = std::chrono::seconds(30);

std::mutex g_link_mutex;
std::shared_ptr<SessionPeerLink> g_link;

const char* operation_label(const wire::ClientMessage& m) {
    switch (m.kind()) {
        case K::Attach: return "attach";
        case K::Detach: return "detach";
        case K::SendInput: return "send_input";
        case K::KillSession: return "kill_session";
        case K::ClaimSession: return "claim_session";
        case K::SendPtyInput: return "send_pty_input";
        case K::ResizePty: return "resize_pty";
        case K::GetSessionHistory: return "get_session_history";
        case K::GetSessionHistoryPage: return "get_session_history_page";
        default: return "other";
    }
}

}  // namespace

void set_session_peer_link(std::shared_ptr<SessionPeerLink> link) {
    std::lock_guard lock(g_link_mutex);
    g_link = std::move(link);
}

std::shared_ptr<SessionPeerLink> session_peer_link() {
    std::lock_guard lock(g_link_mutex);
    return g_link;
}

bool is_session_refusal(const Replies& replies) {
    for (const auto& r : replies) {
        if (r.kind() == wire::ServerMessage::Kind::Error || r.kind() == wire::ServerMessage::Kind::SessionUnknown) return true;
        if (const auto* p = r.get_if<sm::PtyResizeResult>()) {
            if (p->status == wire::PtyResizeStatus::NotFound || p->status == wire::PtyResizeStatus::Failed) return true;
        }
    }
    return false;
}

asio::awaitable<std::optional<Replies>> forward_to_session_owner(DaemonState& state, Uuid session_id,
                                                                 const wire::ClientMessage& request) {
    co_return co_await forward_to_session_owner(state, session_id, request, kForwardTimeout);
}

asio::awaitable<std::optional<Replies>> forward_to_session_owner(DaemonState& state, Uuid session_id,
                                                                 const wire::ClientMessage& request,
                                                                 std::chrono::milliseconds timeout) {
    auto node = state.session_manager->cluster_node();
    if (!node) co_return std::nullopt;
    auto owner = co_await node->state_session_owner(session_id);
    if (owner.kind != SessionOwner::Kind::node) co_return std::nullopt;
    if (owner.node_id == node->node_id()) {
        log::debug(log_target::server_session_handlers, "forward_to_session_owner: session is local, handling locally",
                   {{"session_id", session_id.to_string()}});
        co_return std::nullopt;
    }
    const std::string label = operation_label(request);
    const std::initializer_list<log::Field> fields = {{"session_id", session_id.to_string()},
                                                      {"owner_node_id", owner.node_id.to_string()},
                                                      {"msg_type", label}};
    if (label == "send_pty_input" || label == "resize_pty") {
        log::debug(log_target::server_session_handlers, "forward_to_session_owner: forwarding to remote owner", fields);
    } else {
        log::info(log_target::server_session_handlers, "forward_to_session_owner: forwarding to remote owner", fields);
    }
    std::string payload;
    try {
        payload = wire::encode_client_message(request);
    } catch (const std::exception& e) {
        co_return Replies{error_message(std::string("failed to serialize forwarded message: ") + e.what())};
    }
    std::string answer;
    try {
        answer = co_await state.cluster->forward_request(owner.node_id, std::move(payload), timeout);
    } catch (const std::exception& e) {
        co_return Replies{error_message(std::string("failed to forward to peer: ") + e.what())};
    }
    Replies replies;
    try {
        replies = decode_server_message_list(answer);
    } catch (const std::exception& e) {
        log::error(log_target::server_session_handlers, "failed to parse peer forwarding response",
                   {{"error", e.what()}});
        co_return Replies{error_message("invalid response from peer")};
    }
    bool disclaimed = false;
    for (const auto& r : replies) disclaimed = disclaimed || r.kind() == wire::ServerMessage::Kind::SessionUnknown;
    if (!disclaimed) co_return replies;

    log::info(log_target::server_session_handlers,
              "forward_to_session_owner: owner disclaims session - pruning stale local routing and reporting killed",
              {{"session_id", session_id.to_string()}, {"owner_node_id", owner.node_id.to_string()}});
    if (auto link = session_peer_link()) co_await link->prune_session(session_id);
    // The local mirror of a session that is not live here leaves with the next reap.
    Replies out;
    for (auto& r : replies)
        if (r.kind() == wire::ServerMessage::Kind::PtyResizeResult) out.push_back(std::move(r));
    out.push_back(sm::SessionKilled{session_id});
    co_return out;
}

asio::awaitable<std::optional<Replies>> probe_session_owner(DaemonState& state, const wire::ClientMessage& request,
                                                            Uuid session_id) {
    auto node = state.session_manager->cluster_node();
    if (!node) co_return std::nullopt;
    auto owner = co_await node->state_session_owner(session_id);
    if (owner.kind == SessionOwner::Kind::node) co_return std::nullopt;
    std::string payload;
    try {
        payload = wire::encode_client_message(request);
    } catch (const std::exception& e) {
        co_return Replies{error_message(std::string("failed to serialize peer probe: ") + e.what())};
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<Replies> refusal;
    for (const auto& peer : state.cluster->connected_peers()) {
        if (std::chrono::steady_clock::now() - start >= kProbeBudget) {
            log::warn(log_target::server_session_handlers, "owner unknown: peer probe budget exhausted, stopping sweep",
                      {{"session_id", session_id.to_string()}});
            break;
        }
        log::debug(log_target::server_session_handlers, "owner unknown: probing peer for live session owner",
                   {{"session_id", session_id.to_string()}, {"peer_node_id", peer.to_string()}});
        std::string answer;
        try {
            std::string copy = payload;
            answer = co_await state.cluster->forward_request(peer, std::move(copy), kForwardTimeout);
        } catch (const std::exception& e) {
            log::debug(
                log_target::server_session_handlers, "owner unknown: peer probe failed",
                {{"session_id", session_id.to_string()}, {"peer_node_id", peer.to_string()}, {"error", e.what()}});
            continue;
        }
        Replies replies;
        try {
            replies = decode_server_message_list(answer);
        } catch (const std::exception& e) {
            log::error(log_target::server_session_handlers, "failed to parse peer probe response",
                       {{"error", e.what()}});
            replies = Replies{error_message("invalid response from peer")};
        }
        if (!is_session_refusal(replies)) {
            log::info(log_target::server_session_handlers, "owner unknown: peer accepted session write",
                      {{"session_id", session_id.to_string()}, {"peer_node_id", peer.to_string()}});
            co_return replies;
        }
        if (!refusal) refusal = std::move(replies);
    }
    co_return refusal;
}

asio::awaitable<void> wait_for_session_owner(DaemonState& state, Uuid session_id) {
    auto node = state.session_manager->cluster_node();
    if (!node) co_return;
    for (int i = 0; i < 5; ++i) {
        if (i > 0) co_await sleep_for(std::chrono::milliseconds(100));
        if ((co_await node->state_session_owner(session_id)).kind == SessionOwner::Kind::node) co_return;
    }
}

asio::awaitable<bool> is_remote_session(DaemonState& state, Uuid session_id) {
    if (state.session_manager->is_local_live_session(session_id)) co_return false;
    co_return !co_await state.session_manager->is_owned_by_this_node(session_id);
}

}  // namespace velk::server
