#include "daemon/sessions/relayed_output_stream.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "daemon/core/broadcast.hpp"

namespace velk::sessions {

namespace {

// How long a drained follower of a session that ended waits for the owner's last frames: the
// owner's end comes on the link's output behind them, and the replicated end may overtake it.
constexpr std::chrono::milliseconds kRelayEndWait{2000};

// The ring, written by the sink with each send so that both hold the frames in one order.
class RelayHistory final : public OutputHistory {
public:
    explicit RelayHistory(std::uint64_t floor) : ring_(floor) {}

    void push(const OutputChunk& chunk) {
        std::lock_guard lock(mutex_);
        ring_.push(chunk);
    }
    std::optional<RingReplay> since(std::uint64_t after) const override {
        std::lock_guard lock(mutex_);
        return ring_.since(after);
    }
    std::chrono::milliseconds end_wait() const override { return kRelayEndWait; }

private:
    mutable std::mutex mutex_;
    RelayRing ring_;
};

}  // namespace

void RelayRing::push(OutputChunk chunk) {
    last_ = std::max(last_, chunk.seq);
    bytes_ += chunk.byte_size();
    frames_.push_back(std::move(chunk));
    while (!frames_.empty() && (bytes_ > kRingMaxBytes || frames_.size() > kRingMaxChunks)) {
        floor_ = frames_.front().seq;
        bytes_ -= frames_.front().byte_size();
        frames_.pop_front();
    }
}

RingReplay RelayRing::since(std::uint64_t after) const {
    RingReplay out;
    if (after >= last_) return out;
    if (after >= floor_) {
        for (const auto& f : frames_)
            if (f.seq > after) out.chunks.push_back(f);
        return out;
    }
    out.gap = true;
    out.last_seq = last_;
    return out;
}

RelayedOutputStream relayed_output_stream(Uuid session_id, std::uint64_t last_seq, std::string client) {
    auto tx = std::make_shared<BroadcastSender<OutputChunk>>(kOutputBroadcastCapacity, kOutputBroadcastMaxBytes,
                                                             viewer_slack());
    auto history = std::make_shared<RelayHistory>(last_seq);
    auto stream = std::make_shared<ViewerStream>(session_id, tx->subscribe(), last_seq, history, std::move(client));
    // The sink alone holds the channel's sender: the stream ends once the cluster lets it go.
    RelaySink sink = [tx = std::move(tx), history, stopped = stream->stopped()](
                         std::uint64_t seq, std::shared_ptr<const std::string> data) {
        if (stopped->load()) return false;
        // The owner sends its own lines (status, resize) alone, and no frame of program output
        // begins like one. A frame is timed as it arrives: how long it then waits for the client
        // is what this node adds.
        const bool control = starts_with_control_prefix(*data);
        OutputChunk chunk{seq, std::move(data), control, std::chrono::steady_clock::now()};
        const auto bytes = chunk.byte_size();
        history->push(chunk);
        tx->send(std::move(chunk), bytes);
        return true;
    };
    return {std::move(stream), std::move(sink)};
}

}  // namespace velk::sessions
