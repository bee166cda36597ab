#pragma once
// No session survives a restart: start-up keeps the previous run's records in memory for the
// team revival and the cluster's ghost tombstones, then deletes every stored session.
#include <map>
#include <memory>
#include <string>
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

}  // namespace velk::sessions
