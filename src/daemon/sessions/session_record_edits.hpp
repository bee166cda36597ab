#pragma once
// The changes of a session's record a client or another node sees: made under the session's
// lock, stored, announced to this node's clients and replicated; and the replication of a change
// of the sessions, stamped with the generation and node that make it the cluster's.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "util/awaitable.hpp"
#include "wire/state_mutation.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

class SessionRecordEdits {
public:
    // One change of the record. `edit` changes the session under its lock and says whether it
    // changed anything; a change is then stored by `persist` (on the blocking pool; a failure is
    // logged as `persist_failure`), announced to this node's clients (as the record, as its
    // claim, or not at all), and replicated. With `undo`, a change the database refuses is taken
    // back (given the record before and after the edit, under the session's lock: it restores
    // what the edit changed and nothing changed since) and thrown as "<persist_failure>: <cause>",
    // told to nobody.
    enum class Announce { record, claim, none };
    using Store = std::function<void(db::Database&, const wire::SessionInfo&)>;
    struct RecordChange {
        std::function<bool(SessionState&)> edit;
        Store persist;
        std::string_view persist_failure;
        Announce announce = Announce::record;
        std::function<void(SessionState&, const wire::SessionInfo& before, const wire::SessionInfo& edited)> undo;
    };

    SessionRecordEdits(const SessionLookups& lookups, SessionOwnership& ownership, SessionBroadcasts& broadcasts,
                       std::shared_ptr<db::Database> db)
        : lookups_(lookups), ownership_(ownership), broadcasts_(broadcasts), db_(std::move(db)) {}
    SessionRecordEdits(const SessionRecordEdits&) = delete;
    SessionRecordEdits& operator=(const SessionRecordEdits&) = delete;

    // Returns the record as changed, or nullopt when nothing changed; throws SessionNotFound for
    // an unknown id.
    boost::asio::awaitable<std::optional<wire::SessionInfo>> change_record(Uuid id, RecordChange change);
    boost::asio::awaitable<wire::SessionInfo> set_tags(Uuid id, std::vector<std::string> tags);
    // Nothing while the node runs alone.
    boost::asio::awaitable<void> replicate_session_info(wire::StateMutation mutation);

private:
    // The change stored: empty, or why the database refused it.
    boost::asio::awaitable<std::string> persist(Uuid id, Store store, std::string_view failure, wire::SessionInfo copy);

    const SessionLookups& lookups_;
    SessionOwnership& ownership_;
    SessionBroadcasts& broadcasts_;
    std::shared_ptr<db::Database> db_;
};

}  // namespace velk::sessions
