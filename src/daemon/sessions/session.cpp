#include "daemon/sessions/session.hpp"

#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/replication.hpp"
#include "daemon/sessions/status_line.hpp"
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

SessionView Session::view() const {
    std::lock_guard lock(mutex);
    SessionView v;
    v.info = info;
    v.output = output;
    v.backend = backend;
    v.usage = usage;
    v.is_local = is_local;
    v.exited = exited_at.has_value();
    v.agent_running = agent_backend;
    v.live_here = is_live_here();
    if (resume_id) {
        std::lock_guard rl(resume_id->mutex);
        v.has_resume_id = resume_id->value.has_value();
    }
    return v;
}

std::shared_ptr<const wire::SessionInfo> Session::shared_info() const {
    std::lock_guard lock(mutex);
    return std::make_shared<const wire::SessionInfo>(info);
}

std::shared_ptr<const wire::SessionInfo> Session::apply_size(std::uint16_t new_cols, std::uint16_t new_rows) {
    std::lock_guard lock(mutex);
    if (info.pty_cols == new_cols && info.pty_rows == new_rows) return nullptr;
    cols = new_cols;
    rows = new_rows;
    info.pty_cols = new_cols;
    info.pty_rows = new_rows;
    return std::make_shared<const wire::SessionInfo>(info);
}

void Session::apply_claim(const std::optional<std::string>& holder, const std::optional<std::string>& claim_id) {
    std::lock_guard lock(mutex);
    claimed_by_name = holder;
    info.claimed_by = holder;
    if (!(holder && !claim_id)) {
        claimed_by_connection = claim_id;
        info.claim_id = claim_id;
    }
}

void Session::publish_status(const wire::ServerMessage& message) const {
    std::shared_ptr<SessionOutput> out;
    {
        std::lock_guard lock(mutex);
        out = output;
    }
    if (out) sessions::publish_status(*out, message);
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
