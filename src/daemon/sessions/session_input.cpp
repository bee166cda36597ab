#include "daemon/sessions/session_input.hpp"

#include "daemon/core/runtime.hpp"
#include "daemon/sessions/peer_session_messages.hpp"
#include "util/error.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

Error writer_gone(const Uuid& id) { return Error("session " + id.to_string() + " PTY writer is gone"); }

// Only for a terminal its rule lets the keystroke into.
void write_keystroke(SessionState& st, const Uuid& id, std::string& bytes) {
    if (!st.pty->input_tx().push(std::move(bytes))) throw writer_gone(id);
}

}  // namespace

bool SessionInput::write_pty_input_now(const Uuid& id, std::string& bytes, const std::string& connection_id,
                                       const std::function<bool(const Uuid&)>& held_back) {
    const SessionPtr s = sessions_.find(id);
    if (!s) return false;
    return s->change([&](SessionState& st) {
        // A refusal is send_pty_input's to give, in its words.
        if (st.pty_input_by(connection_id) != SessionState::PtyInput::write) return false;
        if (st.info.project_id && held_back(*st.info.project_id)) return false;
        write_keystroke(st, id, bytes);
        // Its echo is then read by the loop that typed it, in the turn it watches for it.
        st.pty->follow(this_thread_loop());
        return true;
    });
}

asio::awaitable<void> SessionInput::send_pty_input(Uuid id, std::string bytes, std::string connection_id) {
    auto s = lookups_.get_session(id);
    const bool written = s->change([&](SessionState& st) {
        switch (st.pty_input_by(connection_id)) {
            case SessionState::PtyInput::read_only: throw SessionState::read_only_refusal();
            case SessionState::PtyInput::write: write_keystroke(st, id, bytes); return true;
            case SessionState::PtyInput::no_terminal: break;
        }
        // Retired here: this node ran it, whatever the cluster has forgotten since.
        if (st.ended_here()) throw Error("session " + id.to_string() + " has no active PTY process");
        return false;
    });
    if (written) co_return;
    const bool owned = co_await ownership_.owned_here(id);
    if (!owned) throw Error("session " + id.to_string() + " owner is not known yet");
    co_await lifecycle_.mark_pty_dead(id);
    throw Error("session " + id.to_string() + " has no active PTY process");
}

asio::awaitable<std::vector<Uuid>> SessionInput::release_connection_claims(std::string connection_id) {
    const std::vector<Uuid> ids = sessions_.ids();
    std::vector<Uuid> released;
    for (const auto& id : ids) {
        SessionRecordEdits::RecordChange change;
        change.edit = [&](SessionState& held) {
            if (!held.claimed_by_connection || *held.claimed_by_connection != connection_id) return false;
            held.claimed_by_name.reset();
            held.claimed_by_connection.reset();
            held.info.claimed_by.reset();
            held.info.claim_id.reset();
            return true;
        };
        change.announce = SessionRecordEdits::Announce::claim;
        std::optional<wire::SessionInfo> changed;
        try {
            changed = co_await records_.change_record(id, std::move(change));
        } catch (const SessionNotFound&) {
            continue;  // removed meanwhile
        }
        if (!changed) continue;
        if (auto node = ownership_.link()) tell_claim_released(*node, id);
        released.push_back(id);
    }
    co_return released;
}

}  // namespace velk::sessions
