#include "daemon/sessions/replication.hpp"

#include <algorithm>

namespace velk::sessions {

std::vector<std::string> snapshot_output_history(const std::vector<std::string>& lines) {
    auto out = copy_history_tail(lines);
    std::erase_if(out, [](const std::string& line) { return wire::is_resize_marker(line); });
    return out;
}

namespace {
std::uint64_t start_value(SystemTime started_at) {
    const std::int64_t millis = unix_millis(started_at);
    return millis < 0 ? 1 : static_cast<std::uint64_t>(millis);
}
}  // namespace

GenerationCounter::GenerationCounter(SystemTime started_at) : start_(start_value(started_at)), value_(start_) {}

void stamp_session_change(wire::StateMutation& change, const Uuid& self_node_id, bool live_here,
                          const wire::SessionSnapshot* stored, GenerationCounter& generations, bool generation_taken) {
    namespace sm = wire::state_mutation;
    wire::SessionSnapshot* snapshot = nullptr;
    bool owned_stamp = false;
    if (auto* created = change.get_if<sm::SessionCreated>()) {
        snapshot = &created->session;
        owned_stamp = true;
    } else if (auto* updated = change.get_if<sm::SessionUpdated>()) {
        snapshot = &updated->session;
        owned_stamp = live_here;
    }
    if (!snapshot) return;
    if (owned_stamp) {
        if (!snapshot->node_id) snapshot->node_id = self_node_id;
        if (!generation_taken) snapshot->generation = generations.next();
    } else if (stored) {
        snapshot->node_id = stored->node_id;
        snapshot->generation = stored->generation;
    }
}

wire::PeerMessage gossip_message(const wire::StateMutation& change) {
    namespace sm = wire::state_mutation;
    namespace pm = wire::peer_message;
    if (const auto* created = change.get_if<sm::SessionCreated>())
        return wire::PeerMessage(pm::SessionUpserted{created->session});
    if (const auto* updated = change.get_if<sm::SessionUpdated>())
        return wire::PeerMessage(pm::SessionUpserted{updated->session});
    if (const auto* removed = change.get_if<sm::SessionRemoved>())
        return wire::PeerMessage(pm::SessionRemoved{removed->session_id});
    return wire::PeerMessage(pm::ForwardMutation{change});
}

std::optional<wire::StateMutation> received_state_change(const wire::PeerMessage& message) {
    namespace sm = wire::state_mutation;
    namespace pm = wire::peer_message;
    if (const auto* upserted = message.get_if<pm::SessionUpserted>())
        return wire::StateMutation(sm::SessionUpdated{upserted->session});
    if (const auto* removed = message.get_if<pm::SessionRemoved>())
        return wire::StateMutation(sm::SessionRemoved{removed->session_id});
    if (const auto* forwarded = message.get_if<pm::ForwardMutation>()) return forwarded->mutation;
    return std::nullopt;
}

PeerUpsertAction classify_peer_upsert(const wire::SessionSnapshot& snapshot, const Uuid& self_node_id,
                                      bool live_owned_here) {
    if (snapshot.node_id == self_node_id && !live_owned_here) return PeerUpsertAction::RejectSelfOwnedGhost;
    return PeerUpsertAction::Apply;
}

std::uint64_t ghost_removal_generation(const wire::SessionSnapshot& snapshot, std::optional<std::uint64_t> recorded) {
    return std::max(snapshot.generation, recorded.value_or(0));
}

}  // namespace velk::sessions
