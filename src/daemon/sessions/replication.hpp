#pragma once
// The session side of replication: how a session's snapshot is built and stamped, how its
// changes travel to peers, and what a received session change means here. Plain functions over
// wire values, so the session manager, the cluster node and the bridge apply one rule.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"
#include "wire/resize_marker.hpp"
#include "wire/state_mutation.hpp"

namespace velk::sessions {

inline constexpr std::size_t snapshot_history_lines = 512;

// Copies of the newest 512 lines (all of them when there are fewer), oldest first.
template <typename Lines>
std::vector<std::string> copy_history_tail(const Lines& lines) {
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(lines.size(), snapshot_history_lines));
    return std::vector<std::string>(lines.end() - n, lines.end());
}

// The output_history of a snapshot: the last 512 lines, then every resize marker dropped.
std::vector<std::string> snapshot_output_history(const std::vector<std::string>& lines);

// One per daemon, shared by all sessions: starts at the start time in Unix milliseconds (1 before
// 1970) so that a restarted node keeps stamping higher generations; each stamp takes start + n.
class GenerationCounter {
public:
    explicit GenerationCounter(SystemTime started_at);
    std::uint64_t next() { return value_.fetch_add(1, std::memory_order_relaxed) + 1; }
    std::uint64_t current() const { return value_.load(std::memory_order_relaxed); }
    // Every stamp of this run is above it, every stamp of an earlier one at most it.
    std::uint64_t start() const { return start_; }

private:
    std::uint64_t start_;
    std::atomic<std::uint64_t> value_;
};

// Stamps a change before this node applies and gossips it. A created session, and an update of a
// session live here, get this node as owner (unless one is set) and the next generation; an
// update of a session that is not live here takes owner and generation from `stored`, the copy
// in the replicated state, when there is one. Removals carry no stamp. `generation_taken`: the
// snapshot's generation was taken from `generations` as its record was copied, and stays.
void stamp_session_change(wire::StateMutation& change, const Uuid& self_node_id, bool live_here,
                          const wire::SessionSnapshot* stored, GenerationCounter& generations,
                          bool generation_taken = false);

// Gossip form. A session change goes to peers as its own peer message: SessionCreated and
// SessionUpdated as SessionUpserted ("session_update") with the same snapshot, SessionRemoved as
// the peer SessionRemoved. Every other change travels as ForwardMutation.
wire::PeerMessage gossip_message(const wire::StateMutation& change);

// Receive form. SessionUpserted is applied as SessionUpdated, the peer SessionRemoved as
// SessionRemoved, and a ForwardMutation ("forward_mutation") as the change it carries, whatever
// its kind. Any other peer message is no state change.
std::optional<wire::StateMutation> received_state_change(const wire::PeerMessage& message);

// A peer's upsert that names this node as the owner of a session that is not live here is a
// ghost of a session this node has lost (it died with a restart, or was killed meanwhile). It is
// not applied: the session is removed from the replicated state instead, recording the higher
// of the snapshot's generation and any generation recorded for an earlier removal, so that the
// ghost's own later copies stay out for the removal window. Any other upsert is applied.
enum class PeerUpsertAction : std::uint8_t { Apply, RejectSelfOwnedGhost };
PeerUpsertAction classify_peer_upsert(const wire::SessionSnapshot& snapshot, const Uuid& self_node_id,
                                      bool live_owned_here);
std::uint64_t ghost_removal_generation(const wire::SessionSnapshot& snapshot, std::optional<std::uint64_t> recorded);

}  // namespace velk::sessions
