/*
 * Holds one node's copy of the replicated state and merges into it what this node and its peers
 * change, as single mutations or whole snapshots. Sessions are settled by generation, chats by a
 * separate time for each of their parts, and the keyed records by updated_at; removal marks keep
 * late copies of deleted records out. The methods that change state_ take mutex_, do their work
 * and end in finish(), and the marks listener is called after the lock is released. live_mutex_
 * guards the two callbacks and is also taken while mutex_ is held, so the opposite order could
 * deadlock.
 */
#include "replication/cluster_state.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "wire/json/reader.hpp"

namespace velk::replication {

namespace sm = wire::state_mutation;

namespace {

// What a peer that predates a field leaves out of the copies it writes stays as the held copy has it.
template <typename Record>
void keep_what_older_peers_drop(Record&, const Record&) {}
// Chosen over the template for teams. A team that arrives without a node_id takes the held one, so
// an upsert over a held team cannot clear that field.
void keep_what_older_peers_drop(wire::Team& incoming, const wire::Team& held) {
    if (!incoming.node_id) incoming.node_id = held.node_id;
}

// Later-`updated_at` rule of a record map. `incoming_wins_tie`: single changes win a tie,
// snapshot records do not. Two single changes with one time are settled by their encoded form,
// so every node keeps the same one whatever order they arrive in.
template <typename Map, typename Record>
bool upsert_by_time(Map& map, const Record& incoming, bool incoming_wins_tie) {
    auto it = map.find(incoming.id);
    if (it != map.end()) {
        if (it->second.updated_at > incoming.updated_at) return false;
        if (it->second.updated_at == incoming.updated_at) {
            // A snapshot record with the held time changes nothing, so merging the same snapshot
            // again leaves the map as it is.
            if (!incoming_wins_tie) return false;
            std::string stored_text, incoming_text;
            write(stored_text, it->second);
            write(incoming_text, incoming);
            // The greater text wins. Equal texts count as no change, so a mutation delivered twice
            // is reported as new once.
            if (incoming_text <= stored_text) return false;
        }
        Record kept = incoming;
        keep_what_older_peers_drop(kept, it->second);
        it->second = std::move(kept);
        return true;
    }
    map.emplace(incoming.id, incoming);
    return true;
}

template <typename Map>
bool erase_id(Map& map, const Uuid& id) {
    return map.erase(id) > 0;
}

using Marks = std::map<Uuid, SystemTime>;

// A record copy no newer than its removal mark stays out; one that is newer is a later write
// than the removal (the record made again) and lifts the mark. True when the state changed.
template <typename Map, typename Record>
bool upsert_unless_removed(Map& map, Marks& marks, const Record& incoming, bool incoming_wins_tie,
                           bool& marks_touched) {
    auto mark = marks.find(incoming.id);
    // The removal wins a tie: with a mark at 10, a copy from 10 stays out and one from 11 may come
    // in.
    if (mark != marks.end() && incoming.updated_at <= mark->second) return false;
    if (!upsert_by_time(map, incoming, incoming_wins_tie)) return false;
    // The mark goes only after the record went in; a refused copy must leave it standing, or older
    // copies could return later.
    if (mark != marks.end()) {
        marks.erase(mark);
        marks_touched = true;
    }
    return true;
}

// Removes the record unless it is newer than the removal, and marks the removal. True when the
// state changed.
template <typename Map>
bool remove_with_mark(Map& map, Marks& marks, const Uuid& id, SystemTime removed_at, bool& marks_touched) {
    bool changed = false;
    if (auto it = map.find(id); it != map.end()) {
        // Returns before a mark is set: marking a record that outlived the removal would leave
        // both in the state, and peers receiving the mark would compare against a removal that did
        // not happen here.
        if (it->second.updated_at > removed_at) return false;
        map.erase(it);
        changed = true;
    }
    auto [mark, added] = marks.try_emplace(id, removed_at);
    // An existing mark only moves forward. The same removal told twice finds an equal time and
    // reports no change.
    if (added || mark->second < removed_at) {
        mark->second = removed_at;
        changed = marks_touched = true;
    }
    return changed;
}

// A removal covers at least the copy the remover holds, whatever the clocks say.
template <typename Map>
SystemTime covering_time(const Map& map, const Uuid& id, SystemTime now) {
    auto it = map.find(id);
    if (it == map.end() || it->second.updated_at < now) return now;
    // With now at 100 and the held copy at 105, the result is 105 plus one nanosecond. The same
    // step serves stamp_change(), where a time merely equal to the held one would leave the
    // outcome to the tie rule.
    return it->second.updated_at + std::chrono::nanoseconds(1);
}

// A snapshot: its marks first (each removing what it covers here), then its records.
template <typename Map>
void merge_marked(Map& local, Marks& local_marks, const Map& incoming, const Marks& incoming_marks,
                  bool& marks_touched) {
    for (const auto& [id, when] : incoming_marks) remove_with_mark(local, local_marks, id, when, marks_touched);
    for (const auto& [_, record] : incoming) upsert_unless_removed(local, local_marks, record, false, marks_touched);
}

// The id breaks ties, so nodes holding the same entries sort them alike whatever order they came
// in.
bool entry_before(const wire::ChatTranscriptEntry& a, const wire::ChatTranscriptEntry& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.id < b.id;
}

// Adds the entries of `incoming` whose id `transcript` lacks; true when any was added.
bool unite_transcripts(std::vector<wire::ChatTranscriptEntry>& transcript,
                       std::vector<wire::ChatTranscriptEntry> incoming) {
    bool added = false;
    for (auto& entry : incoming) {
        // Entries are told apart by id alone: one already held is neither edited nor replaced.
        // Those just appended are searched too, so an id repeated within `incoming` goes in once.
        const bool known = std::any_of(transcript.begin(), transcript.end(),
                                       [&](const wire::ChatTranscriptEntry& e) { return e.id == entry.id; });
        if (known) continue;
        transcript.push_back(std::move(entry));
        added = true;
    }
    if (added) std::stable_sort(transcript.begin(), transcript.end(), entry_before);
    return added;
}

}  // namespace

// Text that does not parse, is not an object or has no string "type" counts as lasting, so an
// unfamiliar line is stored rather than dropped.
bool is_transient_chat_line(std::string_view line) {
    try {
        auto v = json::parse(line);
        if (v.kind() != json::Kind::Object) return false;
        const auto* type = v.find("type");
        if (!type || type->kind() != json::Kind::String) return false;
        const auto& t = type->as_string();
        return t == "stream_event" || t == "item.started" || t == "item.updated";
    } catch (const std::exception&) {
        return false;
    }
}

// Each part moves by its own time, so two nodes' edits to different parts both survive: a copy
// with an older title but a later conversation changes the conversation alone. Equal times keep
// the stored part. The fields of one part must move together with their time, or a later merge
// would judge them by the wrong one.
void merge_chat_record(wire::ChatRecord& stored, wire::ChatRecord incoming) {
    if (incoming.metadata_updated_at > stored.metadata_updated_at) {
        stored.project_id = std::move(incoming.project_id);
        stored.title = std::move(incoming.title);
        stored.provider = incoming.provider;
        stored.model = std::move(incoming.model);
        stored.permission_mode = std::move(incoming.permission_mode);
        stored.mcp_servers = std::move(incoming.mcp_servers);
        stored.workspace_kind = incoming.workspace_kind;
        stored.metadata_updated_at = incoming.metadata_updated_at;
    }
    if (incoming.conversation_updated_at > stored.conversation_updated_at) {
        stored.conversation_id = std::move(incoming.conversation_id);
        stored.conversation_updated_at = incoming.conversation_updated_at;
    }
    if (incoming.workspace_updated_at > stored.workspace_updated_at) {
        stored.workspace_entries = std::move(incoming.workspace_entries);
        stored.workspace_updated_at = incoming.workspace_updated_at;
    }
    if (incoming.attachments_updated_at > stored.attachments_updated_at) {
        stored.attachments = std::move(incoming.attachments);
        stored.attachments_updated_at = incoming.attachments_updated_at;
    }
    // The transcript has no time of its own; it only grows, by union, so neither side's lines are
    // lost.
    unite_transcripts(stored.transcript, std::move(incoming.transcript));
    // The earliest creation time wins, which gives the same result in whatever order copies are
    // merged.
    stored.created_at = std::min(stored.created_at, incoming.created_at);
}

void ClusterState::set_live_test(LiveTest test) {
    std::lock_guard lock(live_mutex_);
    live_ = std::move(test);
}

// True for a session that names this node as its owner although the live test does not know it.
// Without an own id or a live test nothing is a ghost. The test runs under live_mutex_, and here
// with mutex_ held by the callers as well, so it must not call back into this object.
bool ClusterState::is_ghost(const std::optional<Uuid>& owner, const Uuid& id) const {
    if (self_.is_nil() || !owner || *owner != self_) return false;
    std::lock_guard lock(live_mutex_);
    return live_ && !live_(id);
}

// Says whether a session copy must stay out because of a removal mark, and drops the mark when it
// no longer applies. Callers must therefore hold mutex_ and treat it as a change of state. If the
// mark covers generation 5, the owner's copy with 5 stays out, while its copy with 6 clears the
// mark and may come in.
bool ClusterState::removed_recently(const Uuid& id, std::uint64_t generation, bool from_owner) {
    auto since = session_marks_since_.find(id);
    if (since == session_marks_since_.end()) return false;
    // Measured on the steady clock, so setting the system time neither shortens nor stretches the
    // window.
    if (steady_() - since->second >= kSessionRemovalWindow) {
        drop_session_mark(id);
        return false;
    }
    // Only the owner stamps generations: any other member's copy, however high its generation,
    // is one it held before the removal (a member thawed from SIGSTOP, say), while the mark
    // here may cover no more than the older copy this node held when it was told.
    if (!from_owner) return true;
    auto g = state_.removed_session_generations.find(id);
    const std::uint64_t removed = g == state_.removed_session_generations.end() ? 0 : g->second;
    if (removed >= generation) return true;
    drop_session_mark(id);
    return false;
}

// An equal generation is not older, so a repeated copy of the held generation still replaces it.
bool ClusterState::older_than_held(const Uuid& id, std::uint64_t generation) const {
    auto held = state_.sessions.find(id);
    return held != state_.sessions.end() && held->second.generation > generation;
}

// Removes the session and marks it in one step. The covered generation is only ever raised here,
// so a removal that saw an older copy cannot weaken an earlier one.
void ClusterState::mark_removed(const Uuid& id, SystemTime now, std::uint64_t generation) {
    state_.sessions.erase(id);
    set_session_mark(id, now);
    auto& g = state_.removed_session_generations[id];
    g = std::max(g, generation);
}

// Keeps two times: the system time is part of the replicated state and can be compared between
// nodes, while the steady time is local and runs the window. The covered generation is left to the
// caller, who must set it as well.
void ClusterState::set_session_mark(const Uuid& id, SystemTime now) {
    state_.removed_sessions[id] = now;
    session_marks_since_[id] = steady_();
}

// A mark is spread over three maps under one id; dropping it from just some of them would leave a
// stale generation or an entry without a window.
void ClusterState::drop_session_mark(const Uuid& id) {
    state_.removed_sessions.erase(id);
    state_.removed_session_generations.erase(id);
    session_marks_since_.erase(id);
}

// Closes a change while mutex_ is still held: expired session marks go, then the version rises. It
// rises even when the change was refused, so an unchanged version means an unchanged state, but a
// higher one does not prove a difference.
void ClusterState::finish() {
    const auto at = steady_();
    for (auto it = session_marks_since_.begin(); it != session_marks_since_.end();) {
        if (at - it->second < kSessionRemovalWindow) {
            ++it;
            continue;
        }
        state_.removed_sessions.erase(it->first);
        state_.removed_session_generations.erase(it->first);
        // The iterator must come from erase(), as the erased one is no longer valid;
        // drop_session_mark() would erase the same entry under the loop.
        it = session_marks_since_.erase(it);
    }
    ++state_.version;
}

// This node is given as the sender, so a session it owns counts as coming from its owner.
bool ClusterState::apply_mutation(const wire::StateMutation& m, SystemTime now) {
    return apply_peer_mutation(m, self_, now);
}

bool ClusterState::apply_peer_mutation(const wire::StateMutation& m, const Uuid& from, SystemTime now) {
    bool marks = false;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = apply_locked(m, from, now, marks);
    }
    // Outside the lock's scope, so that the listener can call removal_marks() or another method
    // that takes mutex_.
    if (marks) marks_changed();
    return changed;
}

bool ClusterState::apply_session_locked(const wire::SessionSnapshot& session, const Uuid& from) {
    const Uuid id = session.info.id;
    auto held = state_.sessions.find(id);
    // The copy's own node comes first, then the one the held copy names. A session with neither is
    // taken as sent by its owner, since there is nobody else to ask.
    const auto owner = session.node_id                 ? session.node_id
                       : held != state_.sessions.end() ? held->second.node_id
                                                       : std::nullopt;
    const bool from_owner = !owner || *owner == from;
    if (of_removed_member(owner) || removed_recently(id, session.generation, from_owner)) return false;
    // The owner stamps each copy as it takes it: of two, the later one stays, whichever came last.
    if (older_than_held(id, session.generation)) return false;
    wire::SessionSnapshot copy = session;
    if (held != state_.sessions.end()) {
        // A copy without output does not wipe what is held, and one without an owner keeps the
        // known one, so a partial update loses neither.
        if (copy.output_history.empty()) copy.output_history = held->second.output_history;
        copy.node_id = owner;
    }
    state_.sessions[id] = std::move(copy);
    return true;
}

bool ClusterState::apply_session_change(const wire::StateMutation& m, const Uuid& from, SystemTime now, bool&) {
    if (const auto* c = m.get_if<sm::SessionCreated>()) return apply_session_locked(c->session, from);
    if (const auto* u = m.get_if<sm::SessionUpdated>()) return apply_session_locked(u->session, from);
    const auto* r = m.get_if<sm::SessionRemoved>();
    if (!r) return false;
    bool changed = false;
    std::uint64_t g = 0;
    if (auto it = state_.sessions.find(r->session_id); it != state_.sessions.end()) {
        const bool by_owner = from != self_ && it->second.node_id == from;
        // The largest value covers whatever generation the owner ever stamped, so no copy gets in
        // until the window ends. From another sender, or from this node itself, the mark covers
        // just the held generation: with 4 held, the owner's copy with 5 may return.
        g = by_owner ? std::numeric_limits<std::uint64_t>::max() : it->second.generation;
        state_.sessions.erase(it);
        changed = true;
    }
    // The removal covers the generation it saw (every one, from the owner), and never less
    // than a standing mark of an earlier removal: a removal repeated once the session is gone
    // (a ghost told of again) saw nothing, and lowering the mark let a stale copy, such as a
    // thawed member's, back in.
    const bool marked = state_.removed_sessions.contains(r->session_id);
    set_session_mark(r->session_id, now);
    auto& covered = state_.removed_session_generations[r->session_id];
    covered = marked ? std::max(covered, g) : g;
    return changed;
}

bool ClusterState::apply_chat_change(const wire::StateMutation& m, const Uuid&, SystemTime, bool&) {
    if (const auto* c = m.get_if<sm::ChatUpserted>()) {
        // A chat's mark is final: unlike for keyed records, no time on the copy is compared, so a
        // later edit does not bring a removed chat back.
        if (state_.removed_chats.contains(c->chat.id)) return false;
        if (auto it = state_.chats.find(c->chat.id); it != state_.chats.end())
            merge_chat_record(it->second, c->chat);
        else
            state_.chats.emplace(c->chat.id, c->chat);
        return true;
    }
    if (const auto* l = m.get_if<sm::ChatLineAppended>()) {
        auto it = state_.chats.find(l->chat_id);
        if (it == state_.chats.end()) return false;
        auto& chat = it->second;
        // The line joins the transcript whatever its age; the conversation fields below have their
        // own test.
        bool changed = unite_transcripts(chat.transcript, {l->entry});
        // A line that arrives late must not set the conversation back: with the held time at 20, a
        // line from 15 is stored but leaves the id alone, while one from 20 or later replaces it.
        if (l->conversation_id && l->entry.recorded_at >= chat.conversation_updated_at) {
            changed = changed || chat.conversation_id != l->conversation_id ||
                      chat.conversation_updated_at != l->entry.recorded_at;
            chat.conversation_id = l->conversation_id;
            chat.conversation_updated_at = l->entry.recorded_at;
        }
        return changed;
    }
    if (const auto* w = m.get_if<sm::ChatWorkspaceUpdated>()) {
        auto it = state_.chats.find(w->chat_id);
        // An equal time is refused too, so the same update delivered twice reports a change once.
        if (it == state_.chats.end() || w->updated_at <= it->second.workspace_updated_at) return false;
        it->second.workspace_entries = w->entries;
        it->second.workspace_updated_at = w->updated_at;
        return true;
    }
    const auto* c = m.get_if<sm::ChatRemoved>();
    if (!c) return false;
    // The chat goes whatever the times say, and the mark is set even if no copy was held, so that
    // one still on its way stays out. A mark already there only moves to a later time.
    bool changed = erase_id(state_.chats, c->chat_id);
    auto mark = state_.removed_chats.find(c->chat_id);
    if (mark == state_.removed_chats.end() || mark->second < c->removed_at) {
        state_.removed_chats[c->chat_id] = c->removed_at;
        changed = true;
    }
    return changed;
}

// A record kept by the later-updated_at rule: a copy no newer than its removal stays out, and so
// does one whose owning node (a record that names one) was removed from the cluster.
template <wire::StateMutationRecord R>
bool ClusterState::apply_keyed_change(const wire::StateMutation& m, const Uuid&, SystemTime now, bool& marks) {
    using Keyed = wire::KeyedRecord<R>;
    // KeyedRecord names the record map and the mark map by member pointers, which lets one body
    // serve the different kinds.
    auto& records = state_.*Keyed::records;
    auto& removed = state_.*Keyed::marks;
    if (const auto* record = Keyed::upserted(m)) {
        // Decided at compile time, as not all keyed records have a node_id.
        if constexpr (requires { record->node_id; })
            if (of_removed_member(record->node_id)) return false;
        // A single change may win a tie, unlike a record from a snapshot.
        return upsert_unless_removed(records, removed, *record, true, marks);
    }
    const auto* removal = Keyed::removal(m);
    if (!removal) return false;
    const Uuid& id = Keyed::id(*removal);
    // A removal without a time gets one that covers the held copy; otherwise a record stamped by a
    // clock ahead of this one would survive its own deletion.
    const auto when = removal->removed_at.value_or(covering_time(records, id, now));
    return remove_with_mark(records, removed, id, when, marks);
}

namespace {

// One applier per record kind of the replicated state: its own rule for sessions and chats, the
// later-updated_at rule for every record the schema keeps by it.
using Applier = bool (ClusterState::*)(const wire::StateMutation&, const Uuid&, SystemTime, bool&);

}  // namespace

// A table indexed by the numeric value of the record kind, so that apply_locked() finds the rule
// without a chain of tests. The entries share one signature, which is why some appliers have
// parameters they ignore.
struct ClusterState::Appliers {
    std::array<Applier, wire::state_mutation_record_count> by_record{};
    // A record kind with no rule here stops the build. (What is set is counted apart: a member
    // pointer compared with null is no constant expression under the sanitizers.)
    constexpr Appliers() {
        using R = wire::StateMutationRecord;
        std::array<bool, wire::state_mutation_record_count> set{};
        auto put = [&](R kind, Applier applier) {
            by_record[static_cast<std::size_t>(kind)] = applier;
            set[static_cast<std::size_t>(kind)] = true;
        };
        put(R::sessions, &ClusterState::apply_session_change);
        put(R::chats, &ClusterState::apply_chat_change);
        wire::each_keyed_record([&]<R K>() { put(K, &ClusterState::apply_keyed_change<K>); });
        for (bool s : set)
            if (!s) throw std::logic_error("a replicated record kind has no rule in ClusterState");
    }
};

bool ClusterState::apply_locked(const wire::StateMutation& m, const Uuid& from, SystemTime now, bool& marks) {
    // constexpr forces the constructor to run during the build, which turns its throw into a
    // compile error.
    static constexpr Appliers appliers{};
    // A streaming delta is live progress only: never stored, nor counted.
    if (const auto* l = m.get_if<sm::ChatLineAppended>();
        l && state_.chats.contains(l->chat_id) && is_transient_chat_line(l->entry.line))
        return false;
    const auto record = static_cast<std::size_t>(wire::state_mutation_record(m.kind()));
    const bool changed = (this->*appliers.by_record[record])(m, from, now, marks);
    finish();
    return changed;
}

// A copy of a session this node should be running but is not becomes a removal, which counts as a
// change. Marking it at the copy's generation keeps that copy out when other members repeat it.
bool ClusterState::apply_peer_session_update(const wire::SessionSnapshot& snapshot, const Uuid& from, SystemTime now) {
    std::lock_guard lock(mutex_);
    bool changed = true;
    if (is_ghost(snapshot.node_id, snapshot.info.id))
        mark_removed(snapshot.info.id, now, snapshot.generation);
    else
        changed = apply_session_locked(snapshot, from);
    finish();
    return changed;
}

// Returns the ids of sessions the snapshot assigns to this node although it does not run them.
// They are already removed and marked here when the caller gets them.
std::vector<Uuid> ClusterState::apply_snapshot(const Uuid& from, wire::ReplicatedState in, SystemTime now) {
    bool marks = false;
    std::vector<Uuid> ghosts;
    {
        std::lock_guard lock(mutex_);
        ghosts = merge_locked(from, std::move(in), now, marks);
    }
    if (marks) marks_changed();
    return ghosts;
}

std::vector<Uuid> ClusterState::merge_locked(const Uuid& from, wire::ReplicatedState in, SystemTime now, bool& marks) {
    std::vector<Uuid> ghosts;
    // Every session the sender listed, those refused below included, so that the last step does
    // not mistake a refused session for one the sender dropped.
    std::vector<Uuid> incoming_ids;
    incoming_ids.reserve(in.sessions.size());
    for (const auto& [id, _] : in.sessions) incoming_ids.push_back(id);

    // A mark's window runs on this node's clock from when it learned of it, as for a removal it
    // is told of: the sender's time, on a clock far behind or ahead of ours, would end it at once
    // or never. A later time than the mark kept here renews it by as much, from now at most. The
    // copy it covers goes here too, whoever holds the session.
    const auto steady_now = steady_();
    for (const auto& [id, when] : in.removed_sessions) {
        // A mark sent without a generation covers generation 0 alone, the least it can claim.
        const auto d = in.removed_session_generations.contains(id) ? in.removed_session_generations.at(id) : 0;
        auto local = state_.removed_sessions.find(id);
        if (local != state_.removed_sessions.end()) {
            // With now at 100, the local mark at 70 and a received time of 90, the mark moves to
            // 90 and its window starts 10 before the present steady time. A received time of 130
            // is cut to 100 and starts the window at the present.
            if (const auto learned = std::min(when, now); learned > local->second) {
                local->second = learned;
                const auto renewed =
                    steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - learned);
                auto& since = session_marks_since_[id];
                // The larger start wins, so a renewal cannot shorten a window that is already
                // running.
                since = std::max(since, renewed);
            }
            auto& g = state_.removed_session_generations[id];
            g = std::max(g, d);
        } else {
            set_session_mark(id, now);
            state_.removed_session_generations[id] = d;
        }
        // A held copy the mark covers goes, an equal generation included; a newer one stays, as it
        // was made after what the sender saw removed.
        if (auto held = state_.sessions.find(id); held != state_.sessions.end() && held->second.generation <= d)
            state_.sessions.erase(held);
    }
    // Sessions come after the marks, because removed_recently() must already see what this same
    // snapshot removes.
    for (auto& [id, snapshot] : in.sessions) {
        if (of_removed_member(snapshot.node_id)) continue;
        if (is_ghost(snapshot.node_id, id)) {
            mark_removed(id, now, snapshot.generation);
            ghosts.push_back(id);
            continue;
        }
        const bool from_owner = !snapshot.node_id || *snapshot.node_id == from;
        if (removed_recently(id, snapshot.generation, from_owner)) continue;
        if (older_than_held(id, snapshot.generation)) continue;
        state_.sessions[id] = std::move(snapshot);
    }
    wire::each_keyed_record([&]<wire::StateMutationRecord R>() {
        using Keyed = wire::KeyedRecord<R>;
        auto& incoming = in.*Keyed::records;
        // Taken out before the merge, so a record of a removed member cannot lift a mark or
        // replace a held copy.
        if constexpr (requires(typename Keyed::Record r) { r.node_id; })
            std::erase_if(incoming, [&](const auto& e) { return of_removed_member(e.second.node_id); });
        merge_marked(state_.*Keyed::records, state_.*Keyed::marks, incoming, in.*Keyed::marks, marks);
    });
    // Chat marks go first for the same reason: the chats below are checked against them, and a
    // chat both marked and listed stays out.
    for (const auto& [id, when] : in.removed_chats) {
        auto local = state_.removed_chats.find(id);
        if (local == state_.removed_chats.end() || when > local->second) state_.removed_chats[id] = when;
        state_.chats.erase(id);
    }
    for (auto& [id, chat] : in.chats) {
        if (state_.removed_chats.contains(id)) continue;
        if (auto it = state_.chats.find(id); it != state_.chats.end())
            merge_chat_record(it->second, std::move(chat));
        else
            state_.chats.emplace(id, std::move(chat));
    }
    // The sender knows its own sessions best: one it owns but did not list is gone. This holds for
    // no other owner, as the sender may simply not have heard of those yet.
    if (!from.is_nil() && from != self_) {
        // Collected first, since mark_removed() erases from the map being walked.
        std::vector<std::pair<Uuid, std::uint64_t>> gone;
        for (const auto& [id, s] : state_.sessions)
            if (s.node_id == from && std::find(incoming_ids.begin(), incoming_ids.end(), id) == incoming_ids.end())
                gone.emplace_back(id, s.generation);
        // The mark covers the held generation, not the largest value as for an explicit removal:
        // with 3 held, the owner's copy with 4 can still come in.
        for (const auto& [id, g] : gone) mark_removed(id, now, g);
    }
    finish();
    return ghosts;
}

// Bars the node, then removes the sessions and projects that name it, and returns those removals
// as mutations that can be applied elsewhere. Because the node stays in removed_members_, copies
// still travelling between other members are turned away until it is readmitted.
std::vector<wire::StateMutation> ClusterState::remove_member(const Uuid& node, SystemTime now) {
    std::vector<wire::StateMutation> removals;
    bool marks = false;
    {
        std::lock_guard lock(mutex_);
        removed_members_.insert(node);
        std::vector<std::pair<Uuid, std::uint64_t>> sessions;
        for (const auto& [id, s] : state_.sessions)
            if (s.node_id == node) sessions.emplace_back(id, s.generation);
        for (const auto& [id, generation] : sessions) {
            mark_removed(id, now, generation);
            removals.emplace_back(sm::SessionRemoved{id});
        }
        std::vector<Uuid> projects;
        for (const auto& [id, p] : state_.projects)
            if (p.node_id == node) projects.push_back(id);
        for (const auto& id : projects) {
            // The same time goes into the local mark and the returned mutation, so whoever applies
            // it ends up with an equal mark instead of one from its own clock.
            const auto when = covering_time(state_.projects, id, now);
            remove_with_mark(state_.projects, state_.removed_projects, id, when, marks);
            removals.emplace_back(sm::ProjectDeleted{id, when});
        }
        finish();
    }
    if (marks) marks_changed();
    return removals;
}

// `earlier_runs` is the generation the mark covers: with 8, the owner's copies up to 8 stay out
// and one with 9 clears the mark. The session need not be held; the mark is set all the same.
void ClusterState::remove_dead_session(const Uuid& id, SystemTime now, std::uint64_t earlier_runs) {
    std::lock_guard lock(mutex_);
    mark_removed(id, now, earlier_runs);
    finish();
}

// Lifts the bar on the removed members and nothing more: records removed with them stay marked,
// and return only by the usual rules.
void ClusterState::readmit_members() {
    std::lock_guard lock(mutex_);
    removed_members_.clear();
}

void ClusterState::readmit_member(const Uuid& node) {
    std::lock_guard lock(mutex_);
    removed_members_.erase(node);
}

// Gives a change its time before it is applied. With the held record at 105 and the clock at 100
// the change gets 105 plus one nanosecond, so an edit made on a slow clock still beats the copy it
// edits. A time already in the record is overwritten, for the kinds that KeyedRecord calls
// stamped.
void ClusterState::stamp_change(wire::StateMutation& m, SystemTime now) const {
    std::lock_guard lock(mutex_);
    wire::each_keyed_record([&]<wire::StateMutationRecord R>() {
        using Keyed = wire::KeyedRecord<R>;
        if constexpr (Keyed::stamped)
            if (auto* record = Keyed::upserted(m))
                record->updated_at = covering_time(state_.*Keyed::records, record->id, now);
    });
}

void ClusterState::stamp_removal(wire::StateMutation& m, SystemTime now) const {
    std::lock_guard lock(mutex_);
    wire::each_keyed_record([&]<wire::StateMutationRecord R>() {
        using Keyed = wire::KeyedRecord<R>;
        // A time already set is kept, as replacing it would give one removal different marks on
        // different nodes.
        if (auto* removal = Keyed::removal(m); removal && !removal->removed_at)
            removal->removed_at = covering_time(state_.*Keyed::records, Keyed::id(*removal), now);
    });
}

// Tells what the state holds for the record that a mutation is about, which may differ from the
// mutation if that one lost to a later write. Empty when the mutation concerns no keyed record.
std::optional<wire::StateMutation> ClusterState::settled(const wire::StateMutation& m) const {
    std::lock_guard lock(mutex_);
    std::optional<wire::StateMutation> out;
    // The upsert of the state's copy, or the removal (with its mark's time) when it holds none.
    wire::each_keyed_record([&]<wire::StateMutationRecord R>() {
        using Keyed = wire::KeyedRecord<R>;
        std::optional<Uuid> id;
        if (const auto* record = Keyed::upserted(m))
            id = record->id;
        else if (const auto* removal = Keyed::removal(m))
            id = Keyed::id(*removal);
        // The lambda runs for each keyed kind; those the mutation does not concern find no id and
        // leave `out` alone.
        if (!id) return;
        const auto& records = state_.*Keyed::records;
        if (auto it = records.find(*id); it != records.end()) {
            typename Keyed::Upsert upsert;
            upsert.*Keyed::upsert_record = it->second;
            out = wire::StateMutation(std::move(upsert));
            return;
        }
        typename Keyed::Removal removal;
        removal.*Keyed::removal_id = *id;
        const auto& marks = state_.*Keyed::marks;
        // With neither a record nor a mark the removal goes out without a time.
        if (auto mark = marks.find(*id); mark != marks.end()) removal.removed_at = mark->second;
        out = wire::StateMutation(std::move(removal));
    });
    return out;
}

wire::RemovalMarkSet ClusterState::removal_marks() const {
    std::lock_guard lock(mutex_);
    wire::RemovalMarkSet out;
    wire::each_keyed_record([&]<wire::StateMutationRecord R>() {
        using Keyed = wire::KeyedRecord<R>;
        out.*Keyed::stored_marks = state_.*Keyed::marks;
    });
    return out;
}

void ClusterState::set_marks_listener(std::function<void()> listener) {
    std::lock_guard lock(live_mutex_);
    marks_listener_ = std::move(listener);
}

// The listener is copied under the lock and called without it, so it may take locks of its own or
// even replace itself through set_marks_listener().
void ClusterState::marks_changed() const {
    std::function<void()> listener;
    {
        std::lock_guard lock(live_mutex_);
        listener = marks_listener_;
    }
    if (listener) listener();
}

// Returns a full copy, as a reference would be read after the lock is gone. The other getters
// return copies for the same reason, so a result can be out of date as soon as it arrives.
wire::ReplicatedState ClusterState::copy() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::uint64_t ClusterState::version() const {
    std::lock_guard lock(mutex_);
    return state_.version;
}

std::optional<wire::SessionSnapshot> ClusterState::session(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.sessions.find(id);
    if (it == state_.sessions.end()) return std::nullopt;
    return it->second;
}

std::vector<Uuid> ClusterState::session_ids_of(const Uuid& owner) const {
    std::lock_guard lock(mutex_);
    std::vector<Uuid> out;
    for (const auto& [id, session] : state_.sessions)
        if (session.node_id == owner) out.push_back(id);
    return out;
}

// Fills `owners` in step with `listed` and appends the sessions not listed to `others`. With
// listed {C, A} and a state of {A, B}, the sorted order is (A,1), (C,0): owners[1] gets A's node,
// owners[0] stays empty and B goes to `others`. The listed ids should be distinct, as just one
// position of a repeated id is filled.
void ClusterState::merge_session_records(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                                         std::vector<wire::SessionInfo>& others) const {
    // The listed ids in order, walked beside the state's sessions (kept in id order): no lookup
    // per session, which at thousands of sessions took as long as the rest of a listing.
    std::vector<std::pair<Uuid, std::size_t>> order;
    order.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) order.emplace_back(listed[i], i);
    std::sort(order.begin(), order.end());
    owners.assign(listed.size(), std::nullopt);
    // Taken after the sort, so writers wait for the walk alone.
    std::lock_guard lock(mutex_);
    auto next = order.begin();
    for (const auto& [id, snapshot] : state_.sessions) {
        while (next != order.end() && next->first < id) ++next;
        if (next != order.end() && next->first == id) {
            owners[next->second] = snapshot.node_id;
            continue;
        }
        others.push_back(snapshot.info);
        // The owner is taken from the snapshot, whatever the info itself carries in that field.
        others.back().node_id = snapshot.node_id;
    }
}

// Keeps two cases apart that an optional would blur: a session not held gives a default answer,
// one held without a node gives no_owner.
OwnerAnswer ClusterState::session_owner(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.sessions.find(id);
    if (it == state_.sessions.end()) return {};
    if (!it->second.node_id) return {OwnerAnswer::Kind::no_owner, {}};
    return {OwnerAnswer::Kind::node, *it->second.node_id};
}

std::optional<wire::Project> ClusterState::project(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.projects.find(id);
    if (it == state_.projects.end()) return std::nullopt;
    return it->second;
}

std::optional<wire::Team> ClusterState::team(const Uuid& id) const {
    std::lock_guard lock(mutex_);
    auto it = state_.teams.find(id);
    if (it == state_.teams.end()) return std::nullopt;
    return it->second;
}

namespace {

// The values come out in id order, since that is how the map is walked.
template <typename Record>
std::vector<Record> values_of(const std::map<Uuid, Record>& records) {
    std::vector<Record> out;
    out.reserve(records.size());
    for (const auto& [_, r] : records) out.push_back(r);
    return out;
}

}  // namespace

std::vector<wire::Project> ClusterState::projects() const {
    std::lock_guard lock(mutex_);
    return values_of(state_.projects);
}

std::vector<wire::Team> ClusterState::teams() const {
    std::lock_guard lock(mutex_);
    return values_of(state_.teams);
}

std::map<Uuid, wire::SshConnectionRecord> ClusterState::ssh_connections() const {
    std::lock_guard lock(mutex_);
    return state_.ssh_connections;
}

std::map<Uuid, wire::SshCredentialRecord> ClusterState::ssh_credentials() const {
    std::lock_guard lock(mutex_);
    return state_.ssh_credentials;
}

std::map<Uuid, wire::AgentDocRecord> ClusterState::agent_docs() const {
    std::lock_guard lock(mutex_);
    return state_.agent_docs;
}

std::map<Uuid, wire::AgentAssetRecord> ClusterState::agent_assets() const {
    std::lock_guard lock(mutex_);
    return state_.agent_assets;
}

}  // namespace velk::replication
