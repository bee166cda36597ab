#pragma once
// What the daemon's background loops (recorders, upkeep, the address watch) reach of it.
#include <memory>

#include "daemon/core/module_needs.hpp"

namespace velk {
class ClusterLink;
class LocalAddressList;
class SharedConfig;
namespace db {
class Database;
}
namespace sessions {
class SessionRecordEdits;
struct SessionBroadcasts;
}  // namespace sessions
}  // namespace velk

namespace velk::background {

struct BackgroundNeeds {
    std::shared_ptr<SharedConfig> config;
    // Absent when no database is open: no upkeep then.
    std::shared_ptr<db::Database> database;
    // The node id an idle agent's notification names.
    std::shared_ptr<ClusterLink> cluster;
    // What the sessions tell, and where their records change; none on a daemon without a
    // session table.
    std::shared_ptr<sessions::SessionBroadcasts> session_news;
    std::shared_ptr<sessions::SessionRecordEdits> session_records;
    // Kept current by the address watch.
    std::shared_ptr<LocalAddressList> local_addresses;
};

}  // namespace velk::background
