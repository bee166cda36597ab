#include "daemon/sessions/session_record_edits.hpp"

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/sessions.hpp"
#include "daemon/sessions/replication.hpp"
#include "daemon/sessions/session_record.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

asio::awaitable<void> SessionRecordEdits::replicate_session_info(wire::StateMutation mutation) {
    namespace changes = wire::state_mutation;
    auto node = ownership_.link();
    if (!node) co_return;
    bool live_here = false;
    bool generation_taken = false;
    std::optional<wire::SessionSnapshot> stored;
    auto* created = mutation.get_if<changes::SessionCreated>();
    auto* updated = mutation.get_if<changes::SessionUpdated>();
    if (wire::SessionSnapshot* snapshot = created ? &created->session : updated ? &updated->session : nullptr) {
        const Uuid id = snapshot->info.id;
        // The record as it stands and its generation, taken in one step under the session's lock:
        // of two changes of a session its nodes keep the later one, whichever arrives last (a copy
        // taken before a change and sent after it is older than the change's).
        SessionPtr session;
        try {
            session = lookups_.get_session(id);
        } catch (const SessionNotFound&) {
        }
        if (session)
            session->change([&](SessionState& st) {
                live_here = st.is_live_here();
                if (!created && !live_here) return;
                snapshot->info = st.info;
                snapshot->generation = ownership_.generations().next();
                generation_taken = true;
            });
        if (updated && !live_here) stored = co_await cluster_sessions(*node).state_session_snapshot(id);
    }
    stamp_session_change(mutation, node->node_id(), live_here, stored ? &*stored : nullptr, ownership_.generations(),
                         generation_taken);
    co_await node->apply_and_gossip_mutation(std::move(mutation));
}

asio::awaitable<std::string> SessionRecordEdits::persist(Uuid id, Store store, std::string_view failure,
                                                         wire::SessionInfo copy) {
    auto job = [db = db_, persist = std::move(store), copy]() -> std::string {
        try {
            persist(*db, copy);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    auto err = co_await run_blocking(std::move(job));
    if (!err.empty()) log::warn(log_target::session, failure, {{"session_id", id.to_string()}, {"error", err}});
    co_return err;
}

asio::awaitable<std::optional<wire::SessionInfo>> SessionRecordEdits::change_record(Uuid id, RecordChange change) {
    auto s = lookups_.get_session(id);
    // Held until the change is replicated: the next edit of the session is made, stored and sent
    // after this one, and its caller answered after this one's.
    auto turn = co_await s->edit_turn()->acquire();
    wire::SessionInfo copy;
    wire::SessionSnapshot snapshot;
    std::optional<wire::SessionInfo> before;
    const bool changed = s->change([&](SessionState& st) {
        if (change.undo) before = st.info;
        if (!change.edit(st)) return false;
        copy = st.info;
        snapshot = st.record_snapshot();
        return true;
    });
    if (!changed) co_return std::nullopt;
    if (change.persist && db_) {
        const std::string err = co_await persist(id, std::move(change.persist), change.persist_failure, copy);
        if (!err.empty() && before) {
            // Not stored, so not made: the record goes back to what the disk holds, and nobody
            // else has heard of the change yet.
            s->change([&](SessionState& st) { change.undo(st, *before, copy); });
            throw Error(std::string(change.persist_failure) + ": " + err);
        }
    }
    if (change.announce == Announce::record)
        broadcasts_.session_updated.send(std::make_shared<const wire::SessionInfo>(copy));
    if (change.announce == Announce::claim)
        broadcasts_.claim.send(SessionClaimChange{id, copy.claimed_by, copy.claim_id});
    {
        wire::StateMutation mutation(wire::state_mutation::SessionUpdated{std::move(snapshot)});
        co_await replicate_session_info(std::move(mutation));
    }
    co_return copy;
}

asio::awaitable<wire::SessionInfo> SessionRecordEdits::set_tags(Uuid id, std::vector<std::string> tags) {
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
    auto changed = co_await change_record(id, std::move(change));
    co_return *changed;
}

}  // namespace velk::sessions
