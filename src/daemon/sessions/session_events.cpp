// Keystrokes for pty sessions, tags, the release of a connection's claims, and adoption.
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_record.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

// A node running alone owns everything. In a cluster the shared state is asked, and an owner that
// is unknown or another node gives false.
asio::awaitable<bool> SessionManager::is_owned_by_this_node(Uuid id) const {
    auto node = ownership_.link();
    if (!node) co_return true;
    auto owner = co_await node->state_session_owner(id);
    co_return owner.kind == SessionOwner::Kind::node&& owner.node_id == node->node_id();
}

namespace {

Error writer_gone(const Uuid& id) { return Error("session " + id.to_string() + " PTY writer is gone"); }

// Only for a terminal its rule lets the keystroke into.
void write_keystroke(SessionState& st, const Uuid& id, std::string& bytes) {
    // push returns false once the reading end is gone; the keystroke is then reported as an error
    // rather than dropped silently.
    if (!st.pty->input_tx().push(std::move(bytes))) throw writer_gone(id);
}

}  // namespace

// The direct path for a keystroke, with no suspension. False means nothing was written and `bytes`
// is untouched, so the caller can still hand it to send_pty_input; true means it was moved out.
// That is why it comes by reference.
bool SessionManager::write_pty_input_now(const Uuid& id, std::string& bytes, const std::string& connection_id,
                                         const std::function<bool(const Uuid&)>& held_back) {
    const SessionPtr s = table_.find(id);
    if (!s) return false;
    return s->change([&](SessionState& st) {
        // A refusal is send_pty_input's to give, in its words.
        if (st.pty_input_by(connection_id) != SessionState::PtyInput::write) return false;
        // Asked only for a session that belongs to a project, and before the write, since a pushed
        // keystroke cannot be taken back.
        if (st.info.project_id && held_back(*st.info.project_id)) return false;
        write_keystroke(st, id, bytes);
        // Its echo is then read by the loop that typed it, in the turn it watches for it.
        st.pty->follow(this_thread_loop());
        return true;
    });
}

// Settles what it can from the local record first and asks the cluster for the owner only when
// there is no terminal here and the session did not end here. The parameters are taken by value
// because the coroutine may suspend.
asio::awaitable<void> SessionManager::send_pty_input(Uuid id, std::string bytes, std::string connection_id) {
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
    // The awaits below stay outside s->change, whose callback is a plain function and cannot
    // suspend.
    if (written) co_return;
    const bool owned = co_await is_owned_by_this_node(id);
    if (!owned) throw Error("session " + id.to_string() + " owner is not known yet");
    // This node owns the session yet has no terminal for it, so the record is marked dead before
    // the caller is told.
    co_await lifecycle_.mark_pty_dead(id);
    throw Error("session " + id.to_string() + " has no active PTY process");
}

asio::awaitable<wire::SessionInfo> SessionManager::set_tags(Uuid id, std::vector<std::string> tags) {
    RecordChange change;
    change.edit = [&](SessionState& s) {
        // Moves the tags out of the coroutine's parameter, so this edit can be applied only once.
        s.info.tags = std::move(tags);
        s.info.last_active = now_utc();
        return true;
    };
    change.persist = [](db::Database& db, const wire::SessionInfo& info) {
        db::db_update_session_tags(db, info.id, encode_string_list(info.tags));
    };
    change.persist_failure = "failed to persist session tags";
    change.undo = [](SessionState& s, const wire::SessionInfo& before, const wire::SessionInfo& edited) {
        // Restores the old tags only if they are still the ones set here. If this call changed [a]
        // to [b] and another has since set [c], a failed save leaves [c] alone.
        if (s.info.tags == edited.tags) s.info.tags = before.tags;
    };
    change.announce = Announce::none;
    // The edit always returns true, so there is a changed record to dereference.
    co_return *co_await change_record(id, std::move(change));
}

asio::awaitable<std::vector<Uuid>> SessionManager::release_connection_claims(std::string connection_id) {
    // Works from a copy of the ids, because the table may change during the awaits in the loop.
    const std::vector<Uuid> ids = table_.ids();
    std::vector<Uuid> released;
    for (const auto& id : ids) {
        RecordChange change;
        change.edit = [&](SessionState& held) {
            // The holder is compared inside the edit, not beforehand, so a claim that has passed
            // to another connection meanwhile is kept. Returning false leaves the record as it is.
            if (!held.claimed_by_connection || *held.claimed_by_connection != connection_id) return false;
            // The holder is recorded both in the session's state and in the info clients see; all
            // four fields are cleared in one edit so the two never disagree.
            held.claimed_by_name.reset();
            held.claimed_by_connection.reset();
            held.info.claimed_by.reset();
            held.info.claim_id.reset();
            return true;
        };
        change.announce = Announce::claim;
        std::optional<wire::SessionInfo> changed;
        try {
            changed = co_await change_record(id, std::move(change));
        } catch (const SessionNotFound&) {
            continue;  // removed meanwhile
        }
        // Not held by this connection: nothing to broadcast, and the id is not reported as
        // released.
        if (!changed) continue;
        if (auto node = ownership_.link()) co_await node->broadcast_claim_released(id);
        released.push_back(id);
    }
    co_return released;
}

asio::awaitable<wire::SessionInfo> SessionManager::adopt_process(std::uint32_t pid, std::optional<std::string> name,
                                                                 std::optional<std::string> working_dir) {
    if (working_dir) require_path_without_nul(*working_dir);
    // The daemon, its ancestors, init and pid 0 are never adopted: a later kill would take
    // them down.
    if (platform::is_daemon_or_ancestor(pid)) {
        throw Error("PID " + std::to_string(pid) + " cannot be adopted: it is the daemon or one of its parents");
    }
    // The system reuses PIDs, so the identity read now is kept with the number in the record.
    auto identity = platform::process_identity(pid);
    if (!identity) throw Error("no process with PID " + std::to_string(pid) + " found");

    const Uuid id = Uuid::new_v4();
    const SystemTime now_t = now_utc();
    SessionState held;
    held.info.id = id;
    held.info.name = name;
    held.info.mode = wire::SessionMode::Adopted;
    held.info.working_dir = working_dir.value_or(".");
    held.info.created_at = now_t;
    held.info.last_active = now_t;
    held.info.adopted_pid = pid;
    held.adopted_identity = identity;
    // Copied for the log and the answer, since `held` is moved into the session on the next line.
    wire::SessionInfo info = held.info;
    auto s = std::make_shared<Session>(std::move(held), SessionParts{});
    // Taken before the session enters the table, where others can find and change it, so the
    // creation that is replicated carries the record as adopted.
    auto snapshot = s->snapshot();
    table_.insert(id, s);
    mark_live_owned(id);
    log::info(log_target::session, "adopted external process",
              {{"session_id", id.to_string()}, {"pid", pid}, {"dir", info.working_dir}, {"name", name.value_or("")}});
    wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionCreated{std::move(snapshot)})};
    co_await replicate_session_info(std::move(mutation));
    co_return info;
}

}  // namespace velk::sessions
