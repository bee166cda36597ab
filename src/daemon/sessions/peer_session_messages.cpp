#include "daemon/sessions/peer_session_messages.hpp"

#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/peer_servers.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

SessionPtr peer_session_of(SessionManager& manager, const Uuid& id) {
    try {
        return manager.lookups().get_session(id);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Only the record changes: the owner resizes its own terminal.
asio::awaitable<void> apply_resize(PeerCall call) {
    const auto& m = *call.message.get_if<pm::PeerSessionResized>();
    log::debug(log_target::cluster_bridge, "PeerSessionResized: authoritative size from owner",
               {{"session_id", m.session_id.to_string()}, {"cols", m.cols}, {"rows", m.rows}});
    if (!call.daemon->session_manager || m.cols == 0 || m.rows == 0) co_return;
    auto& manager = *call.daemon->session_manager;
    auto session = peer_session_of(manager, m.session_id);
    if (!session) co_return;
    if (auto info = session->apply_size(m.cols, m.rows)) manager.broadcasts().session_updated.send(std::move(info));
}

// Clients are told of the claim; the record with it reaches them as the owner replicates it.
asio::awaitable<void> apply_claim(PeerCall call) {
    const auto& m = *call.message.get_if<pm::PeerSessionClaimed>();
    if (!call.daemon->session_manager) co_return;
    auto& manager = *call.daemon->session_manager;
    log::debug(log_target::cluster_bridge, "PeerSessionClaimed: applying remote claim from peer",
               {{"session_id", m.session_id.to_string()},
                {"claimed_by", m.claimed_by.value_or("None")},
                {"claim_id", m.claim_id.value_or("None")}});
    if (auto session = peer_session_of(manager, m.session_id)) session->apply_claim(m.claimed_by, m.claim_id);
    manager.broadcasts().claim.send(SessionClaimChange{m.session_id, m.claimed_by, m.claim_id});
}

asio::awaitable<void> tell_agent_idle(PeerCall call) {
    auto& a = *call.message.get_if<pm::PeerAgentIdle>();
    session_channels(*call.daemon)
        .remote_agent_idle_tx.send(AgentIdleEvent{a.session_id, std::move(a.working_dir), std::move(a.detail),
                                                  std::move(a.session_name), a.chat_id});
    co_return;
}

}  // namespace

void register_peer_session_messages(PeerServers& servers) {
    using K = wire::PeerMessage::Kind;
    servers.add(K::PeerSessionResized, "sessions", apply_resize);
    servers.add(K::PeerSessionClaimed, "sessions", apply_claim);
    servers.add(K::PeerAgentIdle, "sessions", tell_agent_idle);
}

}  // namespace velk::sessions
