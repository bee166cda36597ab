#pragma once
// What the clients' connections write to the sessions of this node: keystrokes for a terminal,
// only from the connection that holds its claim and only while it runs; and the release of the
// claims a connection held, as it goes.

#include <functional>
#include <string>
#include <vector>

#include "daemon/sessions/session_lifecycle.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_ownership.hpp"
#include "daemon/sessions/session_record_edits.hpp"
#include "daemon/sessions/session_table.hpp"
#include "util/awaitable.hpp"

namespace velk::sessions {

class SessionInput {
public:
    SessionInput(SessionTable& sessions, const SessionLookups& lookups, SessionRecordEdits& records,
                 SessionOwnership& ownership, SessionLifecycle& lifecycle)
        : sessions_(sessions), lookups_(lookups), records_(records), ownership_(ownership), lifecycle_(lifecycle) {}
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // The sessions whose claim `connection_id` held, released and announced.
    boost::asio::awaitable<std::vector<Uuid>> release_connection_claims(std::string connection_id);
    // Raw keystrokes for a pty session; throws the client's message.
    boost::asio::awaitable<void> send_pty_input(Uuid id, std::string bytes, std::string connection_id);
    // The same at once, on the caller's thread, for a terminal that runs here and that
    // `connection_id` may write to, unless `held_back` says no for the session's project: true
    // once written. False leaves `bytes` as they were, for send_pty_input to serve or refuse.
    // Throws when the terminal's writer is gone.
    bool write_pty_input_now(const Uuid& id, std::string& bytes, const std::string& connection_id,
                             const std::function<bool(const Uuid& project_id)>& held_back);

private:
    SessionTable& sessions_;
    const SessionLookups& lookups_;
    SessionRecordEdits& records_;
    SessionOwnership& ownership_;
    SessionLifecycle& lifecycle_;
};

}  // namespace velk::sessions
