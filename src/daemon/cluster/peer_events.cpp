// What peers announce of the sessions they run: a session a peer stops announcing twice in a row
// leaves this node.
#include <set>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/cluster_node.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_channels.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
namespace sm = wire::state_mutation;

asio::awaitable<void> ClusterBridge::sessions_announced(Uuid from, std::vector<Uuid> listed, std::vector<Uuid> held) {
    auto state = daemon();
    auto node = node_.lock();
    if (!state || !node || !state->session_manager) co_return;
    log::debug(log_target::cluster_bridge, "ownership announce received from peer",
               {{"peer", from.to_string()}, {"count", listed.size()}});
    const std::set<Uuid> announced(listed.begin(), listed.end());
    std::vector<Uuid> pruned;
    {
        std::lock_guard lock(phantom_mutex_);
        std::erase_if(phantom_misses_, [&](const auto& e) { return !node->state().session(e.first); });
        for (const auto& id : held) {
            if (announced.contains(id)) {
                phantom_misses_.erase(id);
                continue;
            }
            if (++phantom_misses_[id] < 2) continue;
            phantom_misses_.erase(id);
            // Gone meanwhile, or no longer the peer's.
            if (const auto session = node->state().session(id); session && session->node_id == from) pruned.push_back(id);
        }
    }
    for (const auto& id : pruned) {
        if (state->session_manager->drop_replicated_session_mirror(id) == sessions::SessionManager::MirrorDrop::refused) {
            co_await state->session_manager->reassert_after_refused_removal(id);
            continue;
        }
        log::info(log_target::cluster_bridge, "pruning phantom session absent from owner's consecutive announces",
                  {{"session_id", id.to_string()}, {"owner", from.to_string()}});
        sessions::session_channels(*state).session_killed_tx.send(id);
        node->state().apply_mutation(wire::StateMutation(sm::SessionRemoved{id}), now_utc());
    }
}

}  // namespace velk::cluster
