#pragma once
// This node's copy of the replicated cluster state and the conflict rules every node applies to
// it, so that the copies converge whatever order changes and snapshots arrive in:
// - projects, teams, SSH records, agent documents and assets: the later `updated_at` wins, and a
//   removal leaves a mark that keeps every copy no newer than it out for good;
// - sessions: a removal leaves a mark that keeps every copy out for 300 s (on the monotonic clock,
//   from when this node made or learned of it) but one its owner sent of a later generation than
//   the mark's (none, when the owner sent the removal); a member that is not the owner never
//   replaces a copy with one of an earlier generation;
// - chats: merged part by part; a removed chat stays out for good.
// One mutex guards the whole state; every read hands out a copy.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace velk::replication {

inline constexpr std::chrono::seconds kSessionRemovalWindow{300};

// The clock session removal marks age by: a step of the wall clock must not end them all at once.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Whether a session runs on this node. Until one is installed no session counts as a ghost.
using LiveTest = std::function<bool(const Uuid&)>;

// Who the state says owns a session.
struct OwnerAnswer {
    enum class Kind { unknown, no_owner, node } kind = Kind::unknown;
    Uuid node_id;
};

class ClusterState {
public:
    explicit ClusterState(Uuid self_id, SteadyClock steady = std::chrono::steady_clock::now)
        : self_(self_id), steady_(std::move(steady)) {}

    const Uuid& self_id() const { return self_; }
    void set_live_test(LiveTest test);

    // Applies one change; true when the stored state changed (the version counts every call but
    // a transient chat line).
    bool apply_mutation(const wire::StateMutation& mutation, SystemTime now);
    // The same for a change the peer `from` sent. A removal of a session from the member that
    // owns it is final for every generation: only the owner ends a session it runs, so a later
    // copy of it from the owner is one still on its way (the last change of a run that died,
    // read after the new run's removal), never a session that lives.
    bool apply_peer_mutation(const wire::StateMutation& mutation, const Uuid& from, SystemTime now);
    // A peer's copy of a session, sent by `from`: one that names this node as owner but does not
    // run here is a ghost and becomes a removal mark instead. True when the state changed.
    bool apply_peer_session_update(const wire::SessionSnapshot& snapshot, const Uuid& from, SystemTime now);
    // Merges a whole peer state; `from` is the sender, whose snapshot lists every session it owns.
    // Yields the sessions the snapshot still listed as this node's whose process is gone here.
    std::vector<Uuid> apply_snapshot(const Uuid& from, wire::ReplicatedState incoming, SystemTime now);

    // A member removed from the cluster: its sessions and projects leave the state, and no copy
    // naming it as their owner is taken in again until `readmit_members`. Yields the removals
    // made, for the stores that follow the state.
    std::vector<wire::StateMutation> remove_member(const Uuid& node, SystemTime now);
    void readmit_members();
    void readmit_member(const Uuid& node);
    // A session that died with an earlier run of this node: its mark covers `earlier_runs`, every
    // generation that run stamped, so that no copy from it lifts the mark (the dead process's last
    // writes can still arrive once a cut heals, after the snapshot that left the session out),
    // while this run's copies of a session started again under the same id do.
    void remove_dead_session(const Uuid& id, SystemTime now, std::uint64_t earlier_runs);

    // Gives a removal made here the time of its mark: now, or just after the copy this node holds
    // when that copy's time is later (another node's clock ahead of ours).
    void stamp_removal(wire::StateMutation& mutation, SystemTime now) const;
    // Gives a change of a project, team or SSH record made here its `updated_at` the same way:
    // a change follows the copy it was made to, so it wins over it on every node, also when this
    // node's clock is behind the one that wrote that copy (or was set back since).
    void stamp_change(wire::StateMutation& mutation, SystemTime now) const;
    // The marks of the kinds that have no rule of their own (sessions and chats do), and a
    // listener told (outside the state's lock) whenever they change.
    wire::RemovalMarkSet removal_marks() const;
    // What the local stores take for a change of a project, team, SSH record or agent document
    // or asset that was applied here: the upsert of the state's copy of the record it names, or
    // its removal when the state holds none, whatever the change carried (a copy the state
    // refused, older than its stored one or than its removal, must not reach the stores).
    // Nothing for the other kinds.
    std::optional<wire::StateMutation> settled(const wire::StateMutation& change) const;
    void set_marks_listener(std::function<void()> listener);
    wire::ReplicatedState copy() const;
    std::uint64_t version() const;
    std::optional<wire::SessionSnapshot> session(const Uuid& id) const;
    // The ids of the sessions the state names `owner` the owner of.
    std::vector<Uuid> session_ids_of(const Uuid& owner) const;
    // Merges the state's sessions into `listed` (this node's session ids) in one pass: for each
    // listed id, the owner the state names (none where it names none) in `owners`; every session
    // the state lists that `listed` does not in `others`, in id order, with its owning node
    // (none: no owner), without the output its snapshot carries.
    void merge_session_records(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                               std::vector<wire::SessionInfo>& others) const;
    OwnerAnswer session_owner(const Uuid& id) const;
    std::optional<wire::Project> project(const Uuid& id) const;
    std::optional<wire::Team> team(const Uuid& id) const;
    std::vector<wire::Project> projects() const;
    std::vector<wire::Team> teams() const;
    std::map<Uuid, wire::SshConnectionRecord> ssh_connections() const;
    std::map<Uuid, wire::SshCredentialRecord> ssh_credentials() const;
    std::map<Uuid, wire::AgentDocRecord> agent_docs() const;
    std::map<Uuid, wire::AgentAssetRecord> agent_assets() const;

private:
    // The state's lock held; `marks` is set when a removal mark changed. Each record kind of the
    // state has its applier (Appliers): its own rule, or the later-updated_at rule that the
    // schema gives it (keyed= in state_mutation.wire).
    bool apply_locked(const wire::StateMutation& mutation, const Uuid& from, SystemTime now, bool& marks);
    struct Appliers;
    bool apply_session_change(const wire::StateMutation& mutation, const Uuid& from, SystemTime now, bool& marks);
    bool apply_chat_change(const wire::StateMutation& mutation, const Uuid& from, SystemTime now, bool& marks);
    template <wire::StateMutationRecord R>
    bool apply_keyed_change(const wire::StateMutation& mutation, const Uuid& from, SystemTime now, bool& marks);
    // A copy of a session that `from` sent (this node for its own changes); true when taken.
    bool apply_session_locked(const wire::SessionSnapshot& session, const Uuid& from);
    std::vector<Uuid> merge_locked(const Uuid& from, wire::ReplicatedState incoming, SystemTime now, bool& marks);
    void marks_changed() const;
    bool is_ghost(const std::optional<Uuid>& owner, const Uuid& id) const;
    // Whether a removal mark keeps this copy of a session out: any copy from a member that does
    // not own it, a copy from its owner only up to the generation the mark covers.
    bool removed_recently(const Uuid& id, std::uint64_t generation, bool from_owner);
    // Whether this node holds a later copy of the session than one of `generation`: only its
    // owner stamps generations, as it takes each copy, so a copy of an earlier one is out of date
    // and would undo the owner's later changes: another member's (one thawed from SIGSTOP, or cut
    // off meanwhile), or the owner's own that reached the state after a later one.
    bool older_than_held(const Uuid& id, std::uint64_t generation) const;
    bool of_removed_member(const std::optional<Uuid>& owner) const {
        return owner && removed_members_.contains(*owner);
    }
    void mark_removed(const Uuid& id, SystemTime now, std::uint64_t generation);
    // A session's removal mark, made (or learned of) now; and its end.
    void set_session_mark(const Uuid& id, SystemTime now);
    void drop_session_mark(const Uuid& id);
    // Ends the session marks whose window is over; counts the change.
    void finish();

    mutable std::mutex mutex_;
    Uuid self_;
    mutable std::mutex live_mutex_;
    LiveTest live_;
    std::function<void()> marks_listener_;
    wire::ReplicatedState state_;
    // When each session mark in `state_` was made or learned of, on `steady_`. The wall times
    // beside them are what peers are told.
    std::unordered_map<Uuid, std::chrono::steady_clock::time_point> session_marks_since_;
    SteadyClock steady_;
    std::set<Uuid> removed_members_;
};

// Progress events of an agent's JSON output, which never enter a replicated transcript.
bool is_transient_chat_line(std::string_view line);
// Each part of `incoming` replaces the stored one when its own timestamp is strictly later;
// transcripts are united by entry id; `created_at` becomes the earlier one.
void merge_chat_record(wire::ChatRecord& stored, wire::ChatRecord incoming);

}  // namespace velk::replication
