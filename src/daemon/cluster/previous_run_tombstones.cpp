#include "daemon/cluster/previous_run_tombstones.hpp"

#include <mutex>

#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/process.hpp"
#include "replication/cluster_state.hpp"
#include "util/time.hpp"

namespace velk::cluster {

namespace {

struct Remembered {
    std::mutex mutex;
    std::vector<wire::SessionInfo> sessions;
};

Remembered& remembered() {
    static Remembered r;
    return r;
}

// An adopted session watches a process this daemon did not start; it outlives the daemon.
bool still_running(const wire::SessionInfo& session) {
    return session.mode == wire::SessionMode::Adopted && session.adopted_pid &&
           platform::process_is_running(*session.adopted_pid);
}

}  // namespace

void remember_previous_run_sessions(std::vector<wire::SessionInfo> sessions) {
    auto& r = remembered();
    std::lock_guard lock(r.mutex);
    r.sessions = std::move(sessions);
}

void tombstone_previous_run_sessions(ClusterNode& node, std::uint64_t earlier_runs) {
    std::vector<wire::SessionInfo> sessions;
    {
        auto& r = remembered();
        std::lock_guard lock(r.mutex);
        sessions.swap(r.sessions);
    }
    for (const auto& session : sessions) {
        if (still_running(session)) continue;
        node.state().remove_dead_session(session.id, now_utc(), earlier_runs);
        log::info(log_target::startup, "startup: tombstoned dead session from previous run",
                  {{"session_id", session.id.to_string()}});
    }
}

}  // namespace velk::cluster
