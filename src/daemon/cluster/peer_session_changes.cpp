#include "daemon/cluster/peer_session_changes.hpp"

#include "daemon/cluster/cluster_node.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

namespace {

sessions::SessionPtr find_session(sessions::SessionManager& manager, const Uuid& id) {
    try {
        return manager.get_session(id);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Only the record changes: the owner resizes its own terminal.
void apply_resize(sessions::SessionManager& manager, const pm::PeerSessionResized& m) {
    log::debug(log_target::cluster_bridge, "PeerSessionResized: authoritative size from owner",
               {{"session_id", m.session_id.to_string()}, {"cols", m.cols}, {"rows", m.rows}});
    if (m.cols == 0 || m.rows == 0) return;
    auto session = find_session(manager, m.session_id);
    if (!session) return;
    if (auto info = session->apply_size(m.cols, m.rows)) manager.session_updated_tx().send(std::move(info));
}

// Clients are told of the claim; the record with it reaches them as the owner replicates it.
void apply_claim(sessions::SessionManager& manager, const pm::PeerSessionClaimed& m) {
    log::debug(log_target::cluster_bridge, "PeerSessionClaimed: applying remote claim from peer",
               {{"session_id", m.session_id.to_string()},
                {"claimed_by", m.claimed_by.value_or("None")},
                {"claim_id", m.claim_id.value_or("None")}});
    if (auto session = find_session(manager, m.session_id)) session->apply_claim(m.claimed_by, m.claim_id);
    manager.claim_tx().send(sessions::SessionClaimChange{m.session_id, m.claimed_by, m.claim_id});
}

}  // namespace

void install_peer_session_changes(const std::shared_ptr<DaemonContext>& state, const std::shared_ptr<ClusterNode>& node) {
    std::weak_ptr<DaemonContext> weak_state = state;
    node->add_message_hook([weak_state](Uuid, const wire::PeerMessage& message) -> asio::awaitable<bool> {
        const auto* resized = message.get_if<pm::PeerSessionResized>();
        const auto* claimed = message.get_if<pm::PeerSessionClaimed>();
        if (!resized && !claimed) co_return false;
        auto state = weak_state.lock();
        if (!state || !state->session_manager) co_return true;
        if (resized) apply_resize(*state->session_manager, *resized);
        else apply_claim(*state->session_manager, *claimed);
        co_return true;
    });
}

}  // namespace velk::cluster
