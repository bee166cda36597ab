#include "daemon/cluster/previous_run_tombstones.hpp"

#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/process.hpp"
#include "replication/cluster_state.hpp"
#include "util/time.hpp"

namespace velk::cluster {

namespace {

// An adopted session watches a process this daemon did not start; it outlives the daemon.
bool still_running(const wire::SessionInfo& session) {
    return session.mode == wire::SessionMode::Adopted && session.adopted_pid &&
           platform::process_is_running(*session.adopted_pid);
}

}  // namespace

void tombstone_previous_run_sessions(ClusterNode& node, const std::vector<wire::SessionInfo>& sessions,
                                     std::uint64_t earlier_runs) {
    for (const auto& session : sessions) {
        if (still_running(session)) continue;
        node.state().remove_dead_session(session.id, now_utc(), earlier_runs);
        log::info(log_target::startup, "startup: tombstoned dead session from previous run",
                  {{"session_id", session.id.to_string()}});
    }
}

}  // namespace velk::cluster
