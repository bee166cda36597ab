#include "daemon/sessions/session.hpp"

#include "daemon/sessions/replication.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::sessions {

void Session::touch() { info.last_active = now_utc(); }

void Session::check_write_access(const std::string& connection_id) const {
    if (!writable_by(connection_id)) throw Error("session is read-only for this connection");
}

bool Session::is_live_here() const {
    if (pty || agent_backend) return true;
    return is_local && info.mode == wire::SessionMode::Sdk && startable && !exited_at;
}

wire::SessionSnapshot Session::snapshot() const {
    wire::SessionSnapshot s;
    s.info = info;
    bool taken = false;
    if (line_history) {
        std::lock_guard lock(line_history->mutex);
        if (!line_history->lines.empty()) {
            // Only the newest lines are copied out under the lock.
            s.output_history = snapshot_output_history(copy_history_tail(line_history->lines));
            taken = true;
        }
    }
    if (!taken) s.output_history = snapshot_output_history(history_lines);
    return s;
}

wire::SessionSnapshot Session::record_snapshot() const {
    wire::SessionSnapshot s;
    s.info = info;
    return s;
}

}  // namespace velk::sessions
