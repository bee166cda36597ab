// The end of sessions: kill, the dead-session reaper, adoption; and tags and claim release.
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/memory_release.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/output_capture.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/sessions/session_record.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/time.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

void delete_row_later(const std::shared_ptr<db::Database>& db, const Uuid& id, const char* failure_message) {
    if (!db) return;
    asio::post(blocking_pool().get_executor(), [db, id, failure_message] {
        try {
            db::db_delete_session(*db, id);
        } catch (const std::exception& e) {
            log::warn(log_target::session, failure_message, {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    });
}

}  // namespace

asio::awaitable<void> SessionManager::kill(Uuid id) {
    SessionPtr removed = table_.take(id);
    unmark_live_owned(id);
    const bool was_removed = removed != nullptr;
    if (removed) {
        // Killing a tree blocks; it runs on the blocking pool with the session locked.
        auto stop = [removed, id] {
            return removed->change([&](SessionState& st) {
                st.agent_backend = false;
                stop_processes(st);
                auto task = std::exchange(st.capture_task, nullptr);
                log::info(log_target::session, "session killed",
                          {{"session_id", id.to_string()}, {"name", st.info.name.value_or("")}});
                return task;
            });
        };
        auto capture = co_await run_blocking(std::move(stop));
        removed.reset();
        if (capture) capture->abort();
        // The session's ring and history are freed by now or soon after: give the memory back.
        db::release_memory_soon(db_);
    }
    delete_row_later(db_, id, "failed to delete session from db");
    wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionRemoved{id})};
    co_await replicate_session_info(std::move(mutation));
    if (was_removed) broadcasts_.completion.send(SessionCompletion{id, 137});
}

asio::awaitable<wire::SessionInfo> SessionManager::set_tags(Uuid id, std::vector<std::string> tags) {
    RecordChange change;
    change.edit = [&](SessionState& s) {
        s.info.tags = std::move(tags);
        s.info.last_active = now_utc();
        return true;
    };
    change.persist = [](db::Database& db, const wire::SessionInfo& info) {
        db::db_update_session_tags(db, info.id, encode_string_list(info.tags));
    };
    change.persist_failure = "failed to persist session tags";
    change.undo = [](SessionState& s, const wire::SessionInfo& before, const wire::SessionInfo& edited) {
        if (s.info.tags == edited.tags) s.info.tags = before.tags;
    };
    change.announce = Announce::none;
    co_return *co_await change_record(id, std::move(change));
}

asio::awaitable<std::vector<Uuid>> SessionManager::release_connection_claims(std::string connection_id) {
    const std::vector<Uuid> ids = table_.ids();
    std::vector<Uuid> released;
    for (const auto& id : ids) {
        RecordChange change;
        change.edit = [&](SessionState& held) {
            if (!held.claimed_by_connection || *held.claimed_by_connection != connection_id) return false;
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
        if (!changed) continue;
        if (auto node = ownership_.link()) co_await node->broadcast_claim_released(id);
        released.push_back(id);
    }
    co_return released;
}

asio::awaitable<void> SessionManager::reap_dead_sessions() {
    struct Candidate {
        Uuid id;
        std::optional<std::uint32_t> adopted_pid;
        std::optional<platform::ProcessIdentity> identity;
        bool is_adopted = false;
        bool grace_over = false;
    };
    auto node = ownership_.link();
    const auto now_time = now();
    std::vector<Candidate> candidates;
    table_.for_each([&](const Uuid& id, const SessionPtr& session) {
        session->read([&](const SessionState& s) {
            Candidate c{id, s.info.adopted_pid, s.adopted_identity, s.info.mode == wire::SessionMode::Adopted, false};
            if (s.exited_at) {
                auto elapsed = now_time > *s.exited_at ? now_time - *s.exited_at : SteadyTime::duration::zero();
                c.grace_over = std::chrono::duration_cast<std::chrono::seconds>(elapsed) >=
                               std::chrono::duration_cast<std::chrono::seconds>(options_.exit_grace);
            }
            if (c.is_adopted || c.grace_over) candidates.push_back(std::move(c));
        });
    });
    std::vector<Uuid> dead;
    for (const auto& c : candidates) {
        if (c.grace_over) {
            dead.push_back(c.id);
            continue;
        }
        if (!c.is_adopted || !c.adopted_pid) continue;
        bool owned = true;
        if (node) {
            auto owner = co_await node->state_session_owner(c.id);
            owned = owner.kind == SessionOwner::Kind::node && owner.node_id == node->node_id();
        }
        if (!owned) continue;
        // A pid that now belongs to another process counts as gone.
        bool alive =
            c.identity ? platform::process_identity_matches(*c.identity) : platform::process_is_running(*c.adopted_pid);
        if (!alive) dead.push_back(c.id);
    }
    if (dead.empty()) co_return;
    for (const auto& id : dead) {
        table_.take(id);
        unmark_live_owned(id);
        log::info(log_target::session, "reaped dead session", {{"session_id", id.to_string()}});
    }
    db::release_memory_soon(db_);
    for (const auto& id : dead) {
        delete_row_later(db_, id, "reaper: failed to delete session from db");
        wire::StateMutation mutation{wire::StateMutation(wire::state_mutation::SessionRemoved{id})};
        co_await replicate_session_info(std::move(mutation));
    }
}

asio::awaitable<wire::SessionInfo> SessionManager::adopt_process(std::uint32_t pid, std::optional<std::string> name,
                                                                 std::optional<std::string> working_dir) {
    if (working_dir) require_path_without_nul(*working_dir);
    // The daemon, its ancestors, init and pid 0 are never adopted: a later kill would take
    // them down.
    if (platform::is_daemon_or_ancestor(pid)) {
        throw Error("PID " + std::to_string(pid) + " cannot be adopted: it is the daemon or one of its parents");
    }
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
    wire::SessionInfo info = held.info;
    auto s = std::make_shared<Session>(std::move(held), SessionParts{});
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
