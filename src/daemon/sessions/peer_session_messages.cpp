#include "daemon/sessions/peer_session_messages.hpp"

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_needs.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
using PeerKind = wire::PeerMessage::Kind;

namespace {

SessionPtr peer_session_of(SessionManager& manager, const Uuid& id) {
    try {
        return manager.lookups().get_session(id);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Only the record changes: the owner resizes its own terminal.
asio::awaitable<void> apply_resize(SessionNeeds state, PeerCallOf<PeerKind::PeerSessionResized> call) {
    const auto& m = call.payload;
    log::debug(log_target::cluster_bridge, "PeerSessionResized: authoritative size from owner",
               {{"session_id", m.session_id.to_string()}, {"cols", m.cols}, {"rows", m.rows}});
    if (!state.session_manager || m.cols == 0 || m.rows == 0) co_return;
    auto& manager = *state.session_manager;
    auto session = peer_session_of(manager, m.session_id);
    if (!session) co_return;
    if (auto info = session->apply_size(m.cols, m.rows)) manager.broadcasts().session_updated.send(std::move(info));
}

// Clients are told of the claim; the record with it reaches them as the owner replicates it.
asio::awaitable<void> apply_claim(SessionNeeds state, PeerCallOf<PeerKind::PeerSessionClaimed> call) {
    const auto& m = call.payload;
    if (!state.session_manager) co_return;
    auto& manager = *state.session_manager;
    log::debug(log_target::cluster_bridge, "PeerSessionClaimed: applying remote claim from peer",
               {{"session_id", m.session_id.to_string()},
                {"claimed_by", m.claimed_by.value_or("None")},
                {"claim_id", m.claim_id.value_or("None")}});
    if (auto session = peer_session_of(manager, m.session_id)) session->apply_claim(m.claimed_by, m.claim_id);
    manager.broadcasts().claim.send(SessionClaimChange{m.session_id, m.claimed_by, m.claim_id});
}

asio::awaitable<void> tell_agent_idle(SessionNeeds state, PeerCallOf<PeerKind::PeerAgentIdle> call) {
    auto& a = call.payload;
    state.channels->remote_agent_idle_tx.send(AgentIdleEvent{
        a.session_id, std::move(a.working_dir), std::move(a.detail), std::move(a.session_name), a.chat_id});
    co_return;
}

}  // namespace

void register_peer_session_messages(PeerServers& servers, NeedsOf<SessionNeeds> needs) {
    auto sessions = servers.of(std::move(needs));
    sessions.add<PeerKind::PeerSessionResized>(apply_resize);
    sessions.add<PeerKind::PeerSessionClaimed>(apply_claim);
    sessions.add<PeerKind::PeerAgentIdle>(tell_agent_idle);
}

void tell_session_claimed(ClusterLink& cluster, const Uuid& session_id, std::string claimed_by, std::string claim_id) {
    cluster.broadcast<PeerKind::PeerSessionClaimed>({session_id, std::move(claimed_by), std::move(claim_id)});
}

// Both claim fields absent.
void tell_claim_released(ClusterLink& cluster, const Uuid& session_id) {
    cluster.broadcast<PeerKind::PeerSessionClaimed>({session_id, std::nullopt, std::nullopt});
}

void tell_session_resized(ClusterLink& cluster, const Uuid& session_id, std::uint16_t cols, std::uint16_t rows) {
    cluster.broadcast<PeerKind::PeerSessionResized>({session_id, cols, rows});
}

}  // namespace velk::sessions
