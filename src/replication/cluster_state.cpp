#include "replication/cluster_state.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "wire/json/reader.hpp"

namespace velk::replication {

namespace sm = wire::state_mutation;

namespace {

// Later-`updated_at` rule of a record map. `incoming_wins_tie`: single changes win a tie,
// snapshot records do not. Two single changes with one time are settled by their encoded form,
// so every node keeps the same one whatever order they arrive in.
template <typename Map, typename Record>
bool upsert_by_time(Map& map, const Record& incoming, bool incoming_wins_tie) {
    auto it = map.find(incoming.id);
    if (it != map.end()) {
        if (it->second.updated_at > incoming.updated_at) return false;
        if (it->second.updated_at == incoming.updated_at) {
            if (!incoming_wins_tie) return false;
            std::string stored_text, incoming_text;
            write(stored_text, it->second);
            write(incoming_text, incoming);
            if (incoming_text <= stored_text) return false;
        }
        it->second = incoming;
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
bool upsert_unless_removed(Map& map, Marks& marks, const Record& incoming, bool incoming_wins_tie, bool& marks_touched) {
    auto mark = marks.find(incoming.id);
    if (mark != marks.end() && incoming.updated_at <= mark->second) return false;
    if (!upsert_by_time(map, incoming, incoming_wins_tie)) return false;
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
        if (it->second.updated_at > removed_at) return false;
        map.erase(it);
        changed = true;
    }
    auto [mark, added] = marks.try_emplace(id, removed_at);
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
    return it->second.updated_at + std::chrono::nanoseconds(1);
}

// A snapshot: its marks first (each removing what it covers here), then its records.
template <typename Map>
void merge_marked(Map& local, Marks& local_marks, const Map& incoming, const Marks& incoming_marks, bool& marks_touched) {
    for (const auto& [id, when] : incoming_marks) remove_with_mark(local, local_marks, id, when, marks_touched);
    for (const auto& [_, record] : incoming) upsert_unless_removed(local, local_marks, record, false, marks_touched);
}

bool entry_before(const wire::ChatTranscriptEntry& a, const wire::ChatTranscriptEntry& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.id < b.id;
}

// Adds the entries of `incoming` whose id `transcript` lacks; true when any was added.
bool unite_transcripts(std::vector<wire::ChatTranscriptEntry>& transcript,
                       std::vector<wire::ChatTranscriptEntry> incoming) {
    bool added = false;
    for (auto& entry : incoming) {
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
    unite_transcripts(stored.transcript, std::move(incoming.transcript));
    stored.created_at = std::min(stored.created_at, incoming.created_at);
}

void ClusterState::set_live_test(LiveTest test) {
    std::lock_guard lock(live_mutex_);
    live_ = std::move(test);
}

bool ClusterState::is_ghost(const std::optional<Uuid>& owner, const Uuid& id) const {
    if (self_.is_nil() || !owner || *owner != self_) return false;
    std::lock_guard lock(live_mutex_);
    return live_ && !live_(id);
}

bool ClusterState::removed_recently(const Uuid& id, std::uint64_t generation, bool from_owner) {
    auto since = session_marks_since_.find(id);
    if (since == session_marks_since_.end()) return false;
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

bool ClusterState::older_than_held(const Uuid& id, std::uint64_t generation) const {
    auto held = state_.sessions.find(id);
    return held != state_.sessions.end() && held->second.generation > generation;
}

void ClusterState::mark_removed(const Uuid& id, SystemTime now, std::uint64_t generation) {
    state_.sessions.erase(id);
    set_session_mark(id, now);
    auto& g = state_.removed_session_generations[id];
    g = std::max(g, generation);
}

void ClusterState::set_session_mark(const Uuid& id, SystemTime now) {
    state_.removed_sessions[id] = now;
    session_marks_since_[id] = steady_();
}

void ClusterState::drop_session_mark(const Uuid& id) {
    state_.removed_sessions.erase(id);
    state_.removed_session_generations.erase(id);
    session_marks_since_.erase(id);
}

void ClusterState::finish() {
    const auto at = steady_();
    for (auto it = session_marks_since_.begin(); it != session_marks_since_.end();) {
        if (at - it->second < kSessionRemovalWindow) {
            ++it;
            continue;
        }
        state_.removed_sessions.erase(it->first);
        state_.removed_session_generations.erase(it->first);
        it = session_marks_since_.erase(it);
    }
    ++state_.version;
}

bool ClusterState::apply_mutation(const wire::StateMutation& m, SystemTime now) { return apply_peer_mutation(m, self_, now); }

bool ClusterState::apply_peer_mutation(const wire::StateMutation& m, const Uuid& from, SystemTime now) {
    bool marks = false;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = apply_locked(m, from, now, marks);
    }
    if (marks) marks_changed();
    return changed;
}

bool ClusterState::apply_session_locked(const wire::SessionSnapshot& session, const Uuid& from) {
    const Uuid id = session.info.id;
    auto held = state_.sessions.find(id);
    const auto owner = session.node_id ? session.node_id : held != state_.sessions.end() ? held->second.node_id : std::nullopt;
    const bool from_owner = !owner || *owner == from;
    if (of_removed_member(owner) || removed_recently(id, session.generation, from_owner)) return false;
    if (!from_owner && older_than_held(id, session.generation)) return false;
    wire::SessionSnapshot copy = session;
    if (held != state_.sessions.end()) {
        if (copy.output_history.empty()) copy.output_history = held->second.output_history;
        copy.node_id = owner;
    }
    state_.sessions[id] = std::move(copy);
    return true;
}

bool ClusterState::apply_locked(const wire::StateMutation& m, const Uuid& from, SystemTime now, bool& marks) {
    bool changed = false;
    if (const auto* c = m.get_if<sm::SessionCreated>()) {
        changed = apply_session_locked(c->session, from);
    } else if (const auto* u = m.get_if<sm::SessionUpdated>()) {
        changed = apply_session_locked(u->session, from);
    } else if (const auto* r = m.get_if<sm::SessionRemoved>()) {
        std::uint64_t g = 0;
        if (auto it = state_.sessions.find(r->session_id); it != state_.sessions.end()) {
            const bool by_owner = from != self_ && it->second.node_id == from;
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
    } else if (const auto* p = m.get_if<sm::ProjectCreated>()) {
        if (!of_removed_member(p->project.node_id))
            changed = upsert_unless_removed(state_.projects, state_.removed_projects, p->project, true, marks);
    } else if (const auto* p = m.get_if<sm::ProjectUpdated>()) {
        if (!of_removed_member(p->project.node_id))
            changed = upsert_unless_removed(state_.projects, state_.removed_projects, p->project, true, marks);
    } else if (const auto* p = m.get_if<sm::ProjectDeleted>()) {
        const auto when = p->removed_at.value_or(covering_time(state_.projects, p->project_id, now));
        changed = remove_with_mark(state_.projects, state_.removed_projects, p->project_id, when, marks);
    } else if (const auto* t = m.get_if<sm::TeamUpserted>()) {
        changed = upsert_unless_removed(state_.teams, state_.removed_teams, t->team, true, marks);
    } else if (const auto* t = m.get_if<sm::TeamRemoved>()) {
        const auto when = t->removed_at.value_or(covering_time(state_.teams, t->team_id, now));
        changed = remove_with_mark(state_.teams, state_.removed_teams, t->team_id, when, marks);
    } else if (const auto* s = m.get_if<sm::SshConnectionUpserted>()) {
        changed = upsert_unless_removed(state_.ssh_connections, state_.removed_ssh_connections, s->record, true, marks);
    } else if (const auto* s = m.get_if<sm::SshConnectionRemoved>()) {
        const auto when = s->removed_at.value_or(covering_time(state_.ssh_connections, s->id, now));
        changed = remove_with_mark(state_.ssh_connections, state_.removed_ssh_connections, s->id, when, marks);
    } else if (const auto* s = m.get_if<sm::SshCredentialUpserted>()) {
        changed = upsert_unless_removed(state_.ssh_credentials, state_.removed_ssh_credentials, s->record, true, marks);
    } else if (const auto* s = m.get_if<sm::SshCredentialRemoved>()) {
        const auto when = s->removed_at.value_or(covering_time(state_.ssh_credentials, s->id, now));
        changed = remove_with_mark(state_.ssh_credentials, state_.removed_ssh_credentials, s->id, when, marks);
    } else if (const auto* a = m.get_if<sm::AgentDocUpserted>()) {
        changed = upsert_unless_removed(state_.agent_docs, state_.removed_agent_docs, a->record, true, marks);
    } else if (const auto* a = m.get_if<sm::AgentDocRemoved>()) {
        const auto when = a->removed_at.value_or(covering_time(state_.agent_docs, a->id, now));
        changed = remove_with_mark(state_.agent_docs, state_.removed_agent_docs, a->id, when, marks);
    } else if (const auto* a = m.get_if<sm::AgentAssetUpserted>()) {
        changed = upsert_unless_removed(state_.agent_assets, state_.removed_agent_assets, a->record, true, marks);
    } else if (const auto* a = m.get_if<sm::AgentAssetRemoved>()) {
        const auto when = a->removed_at.value_or(covering_time(state_.agent_assets, a->id, now));
        changed = remove_with_mark(state_.agent_assets, state_.removed_agent_assets, a->id, when, marks);
    } else if (const auto* c = m.get_if<sm::ChatUpserted>()) {
        if (!state_.removed_chats.contains(c->chat.id)) {
            if (auto it = state_.chats.find(c->chat.id); it != state_.chats.end())
                merge_chat_record(it->second, c->chat);
            else
                state_.chats.emplace(c->chat.id, c->chat);
            changed = true;
        }
    } else if (const auto* l = m.get_if<sm::ChatLineAppended>()) {
        if (auto it = state_.chats.find(l->chat_id); it != state_.chats.end()) {
            if (is_transient_chat_line(l->entry.line)) return false;
            auto& chat = it->second;
            changed = unite_transcripts(chat.transcript, {l->entry});
            if (l->conversation_id && l->entry.recorded_at >= chat.conversation_updated_at) {
                changed = changed || chat.conversation_id != l->conversation_id ||
                          chat.conversation_updated_at != l->entry.recorded_at;
                chat.conversation_id = l->conversation_id;
                chat.conversation_updated_at = l->entry.recorded_at;
            }
        }
    } else if (const auto* w = m.get_if<sm::ChatWorkspaceUpdated>()) {
        if (auto it = state_.chats.find(w->chat_id);
            it != state_.chats.end() && w->updated_at > it->second.workspace_updated_at) {
            it->second.workspace_entries = w->entries;
            it->second.workspace_updated_at = w->updated_at;
            changed = true;
        }
    } else if (const auto* c = m.get_if<sm::ChatRemoved>()) {
        changed = erase_id(state_.chats, c->chat_id);
        auto mark = state_.removed_chats.find(c->chat_id);
        if (mark == state_.removed_chats.end() || mark->second < c->removed_at) {
            state_.removed_chats[c->chat_id] = c->removed_at;
            changed = true;
        }
    }
    finish();
    return changed;
}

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
    std::vector<Uuid> incoming_ids;
    incoming_ids.reserve(in.sessions.size());
    for (const auto& [id, _] : in.sessions) incoming_ids.push_back(id);

    // A mark's window runs on this node's clock from when it learned of it, as for a removal it
    // is told of: the sender's time, on a clock far behind or ahead of ours, would end it at once
    // or never. A later time than the mark kept here renews it by as much, from now at most. The
    // copy it covers goes here too, whoever holds the session.
    const auto steady_now = steady_();
    for (const auto& [id, when] : in.removed_sessions) {
        const auto d = in.removed_session_generations.contains(id) ? in.removed_session_generations.at(id) : 0;
        auto local = state_.removed_sessions.find(id);
        if (local != state_.removed_sessions.end()) {
            if (const auto learned = std::min(when, now); learned > local->second) {
                local->second = learned;
                const auto renewed = steady_now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(now - learned);
                auto& since = session_marks_since_[id];
                since = std::max(since, renewed);
            }
            auto& g = state_.removed_session_generations[id];
            g = std::max(g, d);
        } else {
            set_session_mark(id, now);
            state_.removed_session_generations[id] = d;
        }
        if (auto held = state_.sessions.find(id); held != state_.sessions.end() && held->second.generation <= d)
            state_.sessions.erase(held);
    }
    for (auto& [id, snapshot] : in.sessions) {
        if (of_removed_member(snapshot.node_id)) continue;
        if (is_ghost(snapshot.node_id, id)) {
            mark_removed(id, now, snapshot.generation);
            ghosts.push_back(id);
            continue;
        }
        const bool from_owner = !snapshot.node_id || *snapshot.node_id == from;
        if (removed_recently(id, snapshot.generation, from_owner)) continue;
        if (!from_owner && older_than_held(id, snapshot.generation)) continue;
        state_.sessions[id] = std::move(snapshot);
    }
    std::erase_if(in.projects, [&](const auto& e) { return of_removed_member(e.second.node_id); });
    merge_marked(state_.projects, state_.removed_projects, in.projects, in.removed_projects, marks);
    merge_marked(state_.teams, state_.removed_teams, in.teams, in.removed_teams, marks);
    merge_marked(state_.ssh_connections, state_.removed_ssh_connections, in.ssh_connections, in.removed_ssh_connections, marks);
    merge_marked(state_.ssh_credentials, state_.removed_ssh_credentials, in.ssh_credentials, in.removed_ssh_credentials, marks);
    merge_marked(state_.agent_docs, state_.removed_agent_docs, in.agent_docs, in.removed_agent_docs, marks);
    merge_marked(state_.agent_assets, state_.removed_agent_assets, in.agent_assets, in.removed_agent_assets, marks);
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
    if (!from.is_nil() && from != self_) {
        std::vector<std::pair<Uuid, std::uint64_t>> gone;
        for (const auto& [id, s] : state_.sessions)
            if (s.node_id == from && std::find(incoming_ids.begin(), incoming_ids.end(), id) == incoming_ids.end())
                gone.emplace_back(id, s.generation);
        for (const auto& [id, g] : gone) mark_removed(id, now, g);
    }
    finish();
    return ghosts;
}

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
            const auto when = covering_time(state_.projects, id, now);
            remove_with_mark(state_.projects, state_.removed_projects, id, when, marks);
            removals.emplace_back(sm::ProjectDeleted{id, when});
        }
        finish();
    }
    if (marks) marks_changed();
    return removals;
}

void ClusterState::remove_dead_session(const Uuid& id, SystemTime now) {
    std::lock_guard lock(mutex_);
    mark_removed(id, now, std::numeric_limits<std::uint64_t>::max());
    finish();
}

void ClusterState::readmit_members() {
    std::lock_guard lock(mutex_);
    removed_members_.clear();
}

void ClusterState::stamp_change(wire::StateMutation& m, SystemTime now) const {
    std::lock_guard lock(mutex_);
    if (auto* p = m.get_if<sm::ProjectCreated>()) p->project.updated_at = covering_time(state_.projects, p->project.id, now);
    else if (auto* u = m.get_if<sm::ProjectUpdated>()) u->project.updated_at = covering_time(state_.projects, u->project.id, now);
    else if (auto* t = m.get_if<sm::TeamUpserted>()) t->team.updated_at = covering_time(state_.teams, t->team.id, now);
    else if (auto* c = m.get_if<sm::SshConnectionUpserted>())
        c->record.updated_at = covering_time(state_.ssh_connections, c->record.id, now);
    else if (auto* k = m.get_if<sm::SshCredentialUpserted>())
        k->record.updated_at = covering_time(state_.ssh_credentials, k->record.id, now);
}

void ClusterState::stamp_removal(wire::StateMutation& m, SystemTime now) const {
    std::lock_guard lock(mutex_);
    if (auto* p = m.get_if<sm::ProjectDeleted>(); p && !p->removed_at)
        p->removed_at = covering_time(state_.projects, p->project_id, now);
    else if (auto* t = m.get_if<sm::TeamRemoved>(); t && !t->removed_at)
        t->removed_at = covering_time(state_.teams, t->team_id, now);
    else if (auto* c = m.get_if<sm::SshConnectionRemoved>(); c && !c->removed_at)
        c->removed_at = covering_time(state_.ssh_connections, c->id, now);
    else if (auto* k = m.get_if<sm::SshCredentialRemoved>(); k && !k->removed_at)
        k->removed_at = covering_time(state_.ssh_credentials, k->id, now);
    else if (auto* d = m.get_if<sm::AgentDocRemoved>(); d && !d->removed_at)
        d->removed_at = covering_time(state_.agent_docs, d->id, now);
    else if (auto* a = m.get_if<sm::AgentAssetRemoved>(); a && !a->removed_at)
        a->removed_at = covering_time(state_.agent_assets, a->id, now);
}

namespace {

// The upsert of the state's copy, or the removal (with its mark's time) when it holds none.
template <typename Upsert, typename Removal, typename Map>
wire::StateMutation settled_record(const Map& map, const std::map<Uuid, SystemTime>& marks, const Uuid& id) {
    if (auto it = map.find(id); it != map.end()) return wire::StateMutation(Upsert{it->second});
    std::optional<SystemTime> mark;
    if (auto m = marks.find(id); m != marks.end()) mark = m->second;
    return wire::StateMutation(Removal{id, mark});
}

}  // namespace

std::optional<wire::StateMutation> ClusterState::settled(const wire::StateMutation& m) const {
    std::lock_guard lock(mutex_);
    const auto& st = state_;
    if (const auto* v = m.get_if<sm::ProjectCreated>())
        return settled_record<sm::ProjectUpdated, sm::ProjectDeleted>(st.projects, st.removed_projects, v->project.id);
    if (const auto* v = m.get_if<sm::ProjectUpdated>())
        return settled_record<sm::ProjectUpdated, sm::ProjectDeleted>(st.projects, st.removed_projects, v->project.id);
    if (const auto* v = m.get_if<sm::ProjectDeleted>())
        return settled_record<sm::ProjectUpdated, sm::ProjectDeleted>(st.projects, st.removed_projects, v->project_id);
    if (const auto* v = m.get_if<sm::TeamUpserted>())
        return settled_record<sm::TeamUpserted, sm::TeamRemoved>(st.teams, st.removed_teams, v->team.id);
    if (const auto* v = m.get_if<sm::TeamRemoved>())
        return settled_record<sm::TeamUpserted, sm::TeamRemoved>(st.teams, st.removed_teams, v->team_id);
    using ConnUp = sm::SshConnectionUpserted;
    using ConnDown = sm::SshConnectionRemoved;
    if (const auto* v = m.get_if<ConnUp>())
        return settled_record<ConnUp, ConnDown>(st.ssh_connections, st.removed_ssh_connections, v->record.id);
    if (const auto* v = m.get_if<ConnDown>())
        return settled_record<ConnUp, ConnDown>(st.ssh_connections, st.removed_ssh_connections, v->id);
    using CredUp = sm::SshCredentialUpserted;
    using CredDown = sm::SshCredentialRemoved;
    if (const auto* v = m.get_if<CredUp>())
        return settled_record<CredUp, CredDown>(st.ssh_credentials, st.removed_ssh_credentials, v->record.id);
    if (const auto* v = m.get_if<CredDown>())
        return settled_record<CredUp, CredDown>(st.ssh_credentials, st.removed_ssh_credentials, v->id);
    using DocUp = sm::AgentDocUpserted;
    using DocDown = sm::AgentDocRemoved;
    if (const auto* v = m.get_if<DocUp>()) return settled_record<DocUp, DocDown>(st.agent_docs, st.removed_agent_docs, v->record.id);
    if (const auto* v = m.get_if<DocDown>()) return settled_record<DocUp, DocDown>(st.agent_docs, st.removed_agent_docs, v->id);
    using AssetUp = sm::AgentAssetUpserted;
    using AssetDown = sm::AgentAssetRemoved;
    if (const auto* v = m.get_if<AssetUp>())
        return settled_record<AssetUp, AssetDown>(st.agent_assets, st.removed_agent_assets, v->record.id);
    if (const auto* v = m.get_if<AssetDown>())
        return settled_record<AssetUp, AssetDown>(st.agent_assets, st.removed_agent_assets, v->id);
    return std::nullopt;
}

wire::RemovalMarkSet ClusterState::removal_marks() const {
    std::lock_guard lock(mutex_);
    return {state_.removed_projects,        state_.removed_teams,      state_.removed_ssh_connections,
            state_.removed_ssh_credentials, state_.removed_agent_docs, state_.removed_agent_assets};
}

void ClusterState::set_marks_listener(std::function<void()> listener) {
    std::lock_guard lock(live_mutex_);
    marks_listener_ = std::move(listener);
}

void ClusterState::marks_changed() const {
    std::function<void()> listener;
    {
        std::lock_guard lock(live_mutex_);
        listener = marks_listener_;
    }
    if (listener) listener();
}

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

void ClusterState::merge_session_records(const std::vector<Uuid>& listed, std::vector<std::optional<Uuid>>& owners,
                                         std::vector<wire::SessionInfo>& others) const {
    // The listed ids in order, walked beside the state's sessions (kept in id order): no lookup
    // per session, which at thousands of sessions took as long as the rest of a listing.
    std::vector<std::pair<Uuid, std::size_t>> order;
    order.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) order.emplace_back(listed[i], i);
    std::sort(order.begin(), order.end());
    owners.assign(listed.size(), std::nullopt);
    std::lock_guard lock(mutex_);
    auto next = order.begin();
    for (const auto& [id, snapshot] : state_.sessions) {
        while (next != order.end() && next->first < id) ++next;
        if (next != order.end() && next->first == id) {
            owners[next->second] = snapshot.node_id;
            continue;
        }
        others.push_back(snapshot.info);
        others.back().node_id = snapshot.node_id;
    }
}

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
