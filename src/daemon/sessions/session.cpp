#include "daemon/sessions/session.hpp"

#include "daemon/core/async_semaphore.hpp"

#include "daemon/sessions/agent_backend.hpp"
#include "daemon/sessions/agent_usage.hpp"
#include "daemon/sessions/replication.hpp"
#include "daemon/sessions/status_line.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::sessions {

namespace {

SessionParts complete(SessionParts parts) {
    if (!parts.output) parts.output = std::make_shared<SessionOutput>();
    if (!parts.resume_id) parts.resume_id = std::make_shared<ResumeIdCell>();
    if (!parts.usage) parts.usage = new_session_usage();
    return parts;
}

}  // namespace

void SessionState::touch() { info.last_active = now_utc(); }

Error SessionState::read_only_refusal() { return Error("session is read-only for this connection"); }

void SessionState::check_write_access(const std::string& connection_id) const {
    if (!writable_by(connection_id)) throw read_only_refusal();
}

bool SessionState::is_live_here() const {
    if (pty || agent_backend) return true;
    return is_local && info.mode == wire::SessionMode::Sdk && startable && !exited_at;
}

wire::SessionSnapshot SessionState::record_snapshot() const {
    wire::SessionSnapshot s;
    s.info = info;
    return s;
}

Session::Session(SessionState state, SessionParts parts)
    : parts_(complete(std::move(parts))), edit_turn_(std::make_shared<AsyncSemaphore>(1)), state_(std::move(state)) {}

SessionView Session::view() const {
    SessionView v;
    {
        std::lock_guard lock(mutex_);
        v.info = state_.info;
        v.backend = state_.backend;
        v.is_local = state_.is_local;
        v.exited = state_.exited_at.has_value();
        v.agent_running = state_.agent_backend;
        v.live_here = state_.is_live_here();
    }
    v.has_resume_id = parts_.resume_id->has_value();
    return v;
}

wire::SessionInfo Session::info() const {
    std::lock_guard lock(mutex_);
    return state_.info;
}

std::shared_ptr<const wire::SessionInfo> Session::shared_info() const {
    std::lock_guard lock(mutex_);
    return std::make_shared<const wire::SessionInfo>(state_.info);
}

std::shared_ptr<const wire::SessionInfo> Session::apply_size(std::uint16_t new_cols, std::uint16_t new_rows) {
    std::lock_guard lock(mutex_);
    auto& st = state_;
    if (st.info.pty_cols == new_cols && st.info.pty_rows == new_rows) return nullptr;
    st.cols = new_cols;
    st.rows = new_rows;
    st.info.pty_cols = new_cols;
    st.info.pty_rows = new_rows;
    return std::make_shared<const wire::SessionInfo>(st.info);
}

void Session::apply_claim(const std::optional<std::string>& holder, const std::optional<std::string>& claim_id) {
    std::lock_guard lock(mutex_);
    auto& st = state_;
    st.claimed_by_name = holder;
    st.info.claimed_by = holder;
    if (!(holder && !claim_id)) {
        st.claimed_by_connection = claim_id;
        st.info.claim_id = claim_id;
    }
}

bool Session::claimed_by(const std::string& connection_id) const {
    std::lock_guard lock(mutex_);
    return state_.claimed_by_connection == connection_id;
}

void Session::publish_status(const wire::ServerMessage& message) const {
    sessions::publish_status(*parts_.output, message);
}

wire::SessionSnapshot Session::snapshot() const {
    wire::SessionSnapshot s;
    std::lock_guard lock(mutex_);
    s.info = state_.info;
    bool taken = false;
    if (const auto& history = parts_.line_history) {
        history->read([&](const CapturedLines& held) {
            if (held.lines.empty()) return;
            // Only the newest lines are copied out under the lock.
            s.output_history = snapshot_output_history(copy_history_tail(held.lines));
            taken = true;
        });
    }
    if (!taken) s.output_history = snapshot_output_history(state_.history_lines);
    return s;
}

wire::SessionSnapshot Session::record_snapshot() const {
    std::lock_guard lock(mutex_);
    return state_.record_snapshot();
}

}  // namespace velk::sessions
