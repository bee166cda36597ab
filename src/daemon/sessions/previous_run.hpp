#pragma once
// No session survives a restart: start-up keeps the previous run's records in memory for the
// team revival and the cluster's ghost tombstones, then deletes every stored session.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

struct PreviousRunSessions {
    std::vector<wire::SessionInfo> sessions;
    std::map<Uuid, std::string> resume_ids;
};

// Never fails: each failed step is logged and the next one runs.
PreviousRunSessions clear_previous_run_sessions(db::Database& db);

// What start-up found of the previous run, handed to each of the two that act on it once: a
// later start of the cluster node (a reload that turns the cluster on) tombstones nothing again.
class PreviousRun {
public:
    PreviousRun() = default;
    explicit PreviousRun(PreviousRunSessions found) : revival_(found), tombstones_(std::move(found.sessions)) {}

    // The team revival's: the sessions with their agents' conversation ids; empty afterwards.
    PreviousRunSessions take_for_revival() {
        std::lock_guard lock(mutex_);
        return std::exchange(revival_, {});
    }
    // The cluster's tombstones; empty afterwards.
    std::vector<wire::SessionInfo> take_for_tombstones() {
        std::lock_guard lock(mutex_);
        return std::exchange(tombstones_, {});
    }

private:
    std::mutex mutex_;
    PreviousRunSessions revival_;
    std::vector<wire::SessionInfo> tombstones_;
};

}  // namespace velk::sessions
