#pragma once
// One connection to a peer whose hello passed, as the node and its link table hold it: who is at
// the far end, its queue and lane, and the flags its end and the table's steps set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "daemon/cluster/parts/host_lane.hpp"
#include "daemon/cluster/parts/link_gate.hpp"
#include "daemon/cluster/transport/link_queue.hpp"
#include "daemon/cluster/transport/own_silence.hpp"
#include "daemon/cluster/transport/peer_beat.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/task_scope.hpp"
#include "util/uuid.hpp"
#include "wire/cluster.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

// The node's liveness pass comes this often and sends each link's heartbeat when it is due (see
// peer_beat.hpp), and a far end of ours beats too: a link to a far end that beats whose read has
// heard nothing for link_dead_after its period is dead (a cut path leaves a connection open for as
// long as TCP retries, minutes), and one quiet for link_quiet_after is not counted on meanwhile. A
// far end that never beats is judged by the wedge detector alone.
inline constexpr std::chrono::seconds kHeartbeat{1};

struct NodeLink {
    Uuid node_id;
    std::string addr;
    std::optional<std::string> dial_addr;  // as PeerView's
    wire::NodeMetadata metadata;
    std::optional<wire::NodeMetricsSummary> metrics;
    std::uint64_t link_id = 0;
    bool inbound = false;
    std::chrono::steady_clock::time_point made = std::chrono::steady_clock::now();
    // When this node's metrics last went out on it (the announce loop's alone).
    std::chrono::steady_clock::time_point metrics_sent_at{};
    // When the liveness pass last beat on it, and the period that beat told (the pass's alone).
    std::chrono::steady_clock::time_point beat_at{};
    std::chrono::seconds beat_told{1};
    std::shared_ptr<PeerSocket> socket;
    std::shared_ptr<LinkQueue> queue;
    // How long this node's writer left it silent (marked by the writer).
    std::shared_ptr<OwnSilence> own_silence = std::make_shared<OwnSilence>();
    std::shared_ptr<HostLane> host_lane;
    // When the link is read (link_gate.hpp), and how many of the peer's expensive builds (a file
    // read, a history, an export) run for it at once; none on a link the node was given no
    // budget for.
    std::shared_ptr<LinkGate> gate;
    std::shared_ptr<AsyncSemaphore> builds;
    // Its reader, its writer and its sends waiting for room, part of the node's: the end of its
    // connection closes it, ending all but the reader, which reads on to that end.
    std::unique_ptr<TaskScope> tasks;
    // Taken out of the links table by a cut or by forgetting the peer: what its connection still
    // brings is not the peer's word any more.
    std::atomic<bool> retired{false};
    // Closed for its silence: what was sent over it is lost, answers to it included.
    std::atomic<bool> dead{false};
    // Closed as dead because the far end said nothing past the liveness limit (not because
    // another connection carried on).
    std::atomic<bool> silent{false};
    // Read while the peer's registered link is another (the link table's lock held to change it).
    std::atomic<bool> spare{false};
    // It left the table when this node closed it: the end of its connection, seconds later once
    // the write under way is done and the far end has closed too, changes nothing more.
    std::atomic<bool> left{false};
    // While the state is copied for a snapshot to the link, what is broadcast meanwhile waits
    // and follows the snapshot: sent first, a change the copy missed would reach the peer ahead
    // of a snapshot that lacks it, and the peer would take that lack for its removal. `hold` is
    // false when no snapshot is in the making; `snapshot_made` queues the snapshot and, once no
    // other is in the making, what was held, each with its push's outcome.
    using Released = std::vector<std::tuple<wire::PeerMessageKind, PeerFrame, Enqueued>>;
    void snapshot_begins() {
        std::lock_guard lock(held_mutex_);
        ++snapshots_in_making_;
    }
    bool hold(wire::PeerMessageKind kind, const PeerFrame& frame) {
        std::lock_guard lock(held_mutex_);
        if (snapshots_in_making_ == 0) return false;
        held_.emplace_back(kind, frame);
        return true;
    }
    Enqueued snapshot_made(PeerFrame snapshot, Released& released) {
        std::lock_guard lock(held_mutex_);
        const auto queued = queue->try_push(std::move(snapshot), false);
        if (--snapshots_in_making_ == 0)
            for (auto& [kind, frame] : std::exchange(held_, {})) {
                // A session's output goes in the queue's own lane.
                const auto result = queue->try_push(frame, kind == wire::PeerMessageKind::SessionOutput);
                released.emplace_back(kind, std::move(frame), result);
            }
        return queued;
    }

    // Heard from within the quiet limit of its far end's beats, or busy reading what came.
    bool answering() const {
        const auto silent = socket->silent_for();
        return !silent || *silent < quiet_after();
    }
    std::chrono::seconds quiet_after() const { return link_quiet_after(far_beat_period()); }
    std::chrono::seconds dead_after() const { return link_dead_after(far_beat_period()); }
    std::chrono::seconds far_beat_period() const { return socket->far_beat_period().value_or(kHeartbeat); }

    // Whether this node left the link silent for longer than its far end, one of ours that judges
    // it by the beats it told, allows: the far end has most likely given the link up, and failed
    // what it asked over it. A far end that never told a period of its own may wait on.
    // A link closed here says nothing by its silence since: only what was found while it was written.
    bool silent_past_far_limit() const {
        if (!socket->far_beat_period()) return false;
        if (retired || left) return own_silence->found_given_up();
        return own_silence->given_up(std::chrono::steady_clock::now());
    }

    void close() const {
        queue->close();
        if (gate) gate->close();
        socket->close();
    }
    // Its far end is gone: nothing is left to read through.
    void abort() const {
        queue->close();
        if (gate) gate->close();
        socket->abort();
    }
    // Whether it has ended, or is ending: what was asked on it is no longer waited for there.
    bool ending() const { return left || retired || (gate && gate->closed()); }

private:
    std::mutex held_mutex_;
    int snapshots_in_making_ = 0;
    std::vector<std::pair<wire::PeerMessageKind, PeerFrame>> held_;
};

}  // namespace velk::cluster
