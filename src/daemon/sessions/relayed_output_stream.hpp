#pragma once
// The output of a session another node runs, as one client of this node follows it. The frames
// the owner relays go into a broadcast of this follower's own, bounded as a local session's viewer
// is, and the client's stream of it (viewer_stream.hpp) is polled as a local session's is; a
// ring keeps the latest of them, as the owner's ring holds them, for a client that falls behind.
// Neither the owner nor this node's other followers of the session ever wait for it.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/viewer_stream.hpp"
#include "util/uuid.hpp"

namespace velk::sessions {

// The latest relayed frames of one follower, in order. A frame's sequence number is that of the
// last chunk the owner merged into it, so numbers skip: the ring answers for what came after
// `floor`, the number of the last frame it no longer holds (or where the follower began).
class RelayRing {
public:
    explicit RelayRing(std::uint64_t floor) : floor_(floor), last_(floor) {}
    void push(OutputChunk chunk);
    // The frames after `after`; a gap when some of them are gone.
    RingReplay since(std::uint64_t after) const;

private:
    std::deque<OutputChunk> frames_;
    std::uint64_t bytes_ = 0;
    std::uint64_t floor_;
    std::uint64_t last_;
};

// What the cluster hands the owner's frames to, on the link's thread: false once the stream is
// stopped. Once the cluster drops it the stream ends after what it holds.
using RelaySink = std::function<bool(std::uint64_t, std::shared_ptr<const std::string>)>;

struct RelayedOutputStream {
    std::shared_ptr<ViewerStream> stream;
    RelaySink sink;
};

// `last_seq`: the last frame the client has (0: none); `client`: its label, for the log.
RelayedOutputStream relayed_output_stream(Uuid session_id, std::uint64_t last_seq, std::string client);

}  // namespace velk::sessions
