#include "daemon/sessions/peer_session_ownership.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_mirrors.hpp"
#include "wire/session.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

// A second miss prunes a session.
struct PhantomMisses {
    std::mutex mutex;
    std::map<Uuid, std::uint8_t> by_id;
};

std::shared_ptr<PhantomMisses> make_phantom_misses() { return std::make_shared<PhantomMisses>(); }

namespace {

asio::awaitable<bool> in_replicated_state(Lasting<ClusterLink> cluster, Uuid id) {
    co_return (co_await cluster_sessions(*cluster).state_session_snapshot(id)).has_value();
}

}  // namespace

asio::awaitable<void> sessions_announced(std::shared_ptr<PhantomMisses> misses, AnnounceParts parts, Uuid from,
                                         std::vector<Uuid> listed, std::vector<Uuid> held) {
    if (!parts.mirrors || !parts.channels || !parts.cluster) co_return;
    auto cluster = parts.cluster;
    log::debug(log_target::cluster_bridge, "ownership announce received from peer",
               {{"peer", from.to_string()}, {"count", listed.size()}});
    const std::set<Uuid> announced(listed.begin(), listed.end());
    // What the replicated state no longer holds is forgotten: read before the misses are counted.
    std::vector<Uuid> counted;
    {
        std::lock_guard lock(misses->mutex);
        for (const auto& entry : misses->by_id) counted.push_back(entry.first);
    }
    std::set<Uuid> gone;
    for (const auto& id : counted)
        if (!co_await in_replicated_state(*cluster, id)) gone.insert(id);
    std::vector<Uuid> missed_twice;
    {
        std::lock_guard lock(misses->mutex);
        std::erase_if(misses->by_id, [&](const auto& e) { return gone.contains(e.first); });
        for (const auto& id : held) {
            if (announced.contains(id)) {
                misses->by_id.erase(id);
                continue;
            }
            if (++misses->by_id[id] < 2) continue;
            misses->by_id.erase(id);
            missed_twice.push_back(id);
        }
    }
    std::vector<Uuid> pruned;
    for (const auto& id : missed_twice) {
        // Gone meanwhile, or no longer the member's.
        const auto session = co_await cluster_sessions(*cluster).state_session_snapshot(id);
        if (session && session->node_id == from) pruned.push_back(id);
    }
    for (const auto& id : pruned) {
        if (parts.mirrors->drop_replicated_session_mirror(id) == SessionMirrors::Drop::refused) {
            co_await parts.mirrors->reassert_after_refused_removal(id);
            continue;
        }
        log::info(log_target::cluster_bridge, "pruning phantom session absent from owner's consecutive announces",
                  {{"session_id", id.to_string()}, {"owner", from.to_string()}});
        parts.channels->session_killed_tx.send(id);
        co_await cluster_sessions(*cluster).prune_session(id);
    }
}

}  // namespace velk::sessions
