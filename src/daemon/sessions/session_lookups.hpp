#pragma once
// The questions asked of the sessions this node holds, its own and its copies of other nodes':
// each takes what it needs from the table and the sessions' own locks and changes nothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_table.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"
#include "wire/session.hpp"

namespace velk::sessions {

// No session of that id in this node's table.
struct SessionNotFound : Error {
    using Error::Error;
};

class SessionLookups {
public:
    explicit SessionLookups(const SessionTable& table) : table_(table) {}

    // Throws SessionNotFound: "session <id> not found".
    SessionPtr get_session(const Uuid& id) const;
    bool is_local_live_session(const Uuid& id) const;
    // A session this node started or adopted, live or ended: not a copy of another node's.
    bool is_own_session(const Uuid& id) const;
    // The session's terminal ran on this node and its program has ended (Session::ended_here).
    bool ended_here(const Uuid& id) const;
    // True when a structured agent process of the session took over after its output numbered
    // `seq` (an end reported there belongs to an earlier process); false for an unknown session.
    bool agent_started_after(const Uuid& id, std::uint64_t seq) const;
    // The sessions listed to clients: whose program runs, or a structured agent's of this node.
    std::vector<Uuid> list() const;
    // The records of the sessions list() names, taken in one pass.
    std::vector<wire::SessionInfo> list_records() const;
    // The sessions list() names, each with its id, in the same one pass.
    std::vector<std::pair<Uuid, SessionPtr>> listed_sessions() const;
    // The session's text output, its resize markers left out, cut to `max_bytes` (a quarter from
    // its start, the rest from its end, on character boundaries); none for an unknown session or
    // one without output.
    std::optional<std::string> output_text(const Uuid& id, std::size_t max_bytes) const;
    // Throws SessionNotFound.
    RingReplay output_ring_since(const Uuid& id, std::uint64_t after) const;
    std::vector<OutputChunk> output_ring_tail(const Uuid& id, std::uint64_t max_bytes) const;
    std::size_t session_count() const;
    // Sessions in the table that have not exited (copies of other nodes' sessions included).
    std::size_t live_session_count() const;

private:
    const SessionTable& table_;
};

}  // namespace velk::sessions
