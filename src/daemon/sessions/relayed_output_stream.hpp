#pragma once
// The output of a session another node runs, as one client of this node follows it. The frames
// the owner relays go into a broadcast of this follower's own, bounded as a local session's viewer
// is, and the connection's loop polls it as it polls a local session's stream; a ring keeps the
// latest of them, as the owner's ring holds them. A client that falls behind is told, caught up
// from the ring, or, past what the ring holds, has its terminal reset before the output it goes on
// with, and gets all that follows. Neither the owner nor this node's other followers of the
// session ever wait for it.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/repeated_warning.hpp"
#include "daemon/rpc/connection_context.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "util/uuid.hpp"

namespace velk {
class WakeGroup;
}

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

class RelayedOutputStream final : public rpc::OutputStream {
public:
    // `last_seq`: the last frame the client has (0: none).
    RelayedOutputStream(Uuid session_id, std::uint64_t last_seq, std::string client);
    ~RelayedOutputStream() override;

    // What the cluster hands the owner's frames to, on the link's thread: false once the stream is
    // stopped. Taken once; once the cluster drops it the stream ends after what it holds.
    std::function<bool(std::uint64_t, std::shared_ptr<const std::string>)> sink();
    void stop() { stopped_->store(true); }
    std::shared_ptr<std::atomic<bool>> finished() const { return finished_; }

    Poll poll(std::vector<rpc::OutputItem>& out, std::size_t room, std::size_t room_bytes,
              std::vector<wire::ServerMessage>& notices) override;
    bool ready() const override { return stopped_->load() || ended_ || shedding_ || reset_next_ || rx_.ready(); }
    void arm(const boost::asio::any_io_executor& executor, const std::function<void()>& wake) override;
    void disarm() override;

private:
    enum class Replay { caught_up, still_full, unavailable };
    // The ring, written by the sink with each send so that both hold the frames in one order.
    struct SharedRing {
        explicit SharedRing(std::uint64_t floor) : ring(floor) {}
        std::mutex mutex;
        RelayRing ring;
    };

    Replay catch_up(std::vector<rpc::OutputItem>& out, std::size_t limit, std::size_t max_bytes, std::size_t& bytes);
    void take(std::vector<OutputChunk>& chunks, std::vector<rpc::OutputItem>& out);
    bool notice_due();

    const Uuid id_;
    const std::string client_;
    std::uint64_t last_seq_;
    std::shared_ptr<SharedRing> ring_;
    // Until the sink takes it: the sink alone then holds the channel's sender, and the stream
    // ends once the cluster lets the sink go.
    std::shared_ptr<BroadcastSender<OutputChunk>> tx_;
    BroadcastReceiver<OutputChunk> rx_;
    std::vector<OutputChunk> chunks_;
    bool shedding_ = false;
    bool reset_next_ = false;
    bool ended_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_notice_;
    RepeatedWarning lag_warning_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    // Armed and not yet woken: nothing new can be there, so polling skips the channel's lock.
    std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
    bool disarmed_ = false;
    std::shared_ptr<WakeGroup> group_;
};

}  // namespace velk::sessions
