#include "daemon/sessions/relayed_output_stream.hpp"

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/wake_group.hpp"
#include "daemon/sessions/output_lag.hpp"
#include "daemon/sessions/session_streams.hpp"

namespace velk::sessions {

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

RelayedOutputStream::RelayedOutputStream(Uuid session_id, std::uint64_t last_seq, std::string client)
    : id_(session_id),
      client_(std::move(client)),
      last_seq_(last_seq),
      ring_(std::make_shared<SharedRing>(last_seq)),
      tx_(std::make_shared<BroadcastSender<OutputChunk>>(kOutputBroadcastCapacity, kOutputBroadcastMaxBytes,
                                                         viewer_slack())),
      rx_(tx_->subscribe()) {}

RelayedOutputStream::~RelayedOutputStream() {
    if (auto burst = lag_warning_.take_pending()) log_output_lag(id_, *burst);
    finished_->store(true);
}

std::function<bool(std::uint64_t, std::shared_ptr<const std::string>)> RelayedOutputStream::sink() {
    return [tx = std::move(tx_), ring = ring_, stopped = stopped_](std::uint64_t seq,
                                                                   std::shared_ptr<const std::string> data) {
        if (stopped->load() || !tx) return false;
        // The owner sends its own lines (status, resize) alone, and no frame of program output
        // begins like one.
        const bool control = starts_with_control_prefix(*data);
        OutputChunk chunk{seq, std::move(data), control};
        const auto bytes = chunk.byte_size();
        std::lock_guard lock(ring->mutex);
        ring->ring.push(chunk);
        tx->send(std::move(chunk), bytes);
        return true;
    };
}

rpc::OutputStream::Poll RelayedOutputStream::poll(std::vector<rpc::OutputItem>& out, std::size_t room,
                                                  std::size_t room_bytes, std::vector<wire::ServerMessage>& notices) {
    if (stopped_->load() || ended_) return Poll::ended;
    // Armed: its wake-up is on its way once something was sent.
    if ((*waiting_ || disarmed_) && !rx_.may_have_value()) return Poll::idle;
    const std::size_t start = out.size();
    // A client that fell behind gets what it missed now, not when the program happens to print
    // again: the session may have fallen silent meanwhile.
    std::size_t bytes = 0;
    if (shedding_) {
        switch (catch_up(out, start + room, room_bytes, bytes)) {
            case Replay::caught_up: shedding_ = false; break;
            case Replay::unavailable:
                shedding_ = false;
                reset_next_ = true;
                break;
            case Replay::still_full: return Poll::moved;
        }
    }
    if (out.size() - start >= room || bytes >= room_bytes) return Poll::moved;
    chunks_.clear();
    auto r = rx_.try_recv_some(chunks_, room - (out.size() - start), room_bytes - bytes);
    switch (r.status) {
        case RecvStatus::empty: break;
        case RecvStatus::closed:
            ended_ = true;
            finished_->store(true);
            break;
        case RecvStatus::lagged:
            if (auto burst = lag_warning_.note(r.skipped)) log_output_lag(id_, *burst);
            if (notice_due()) {
                notices.push_back(output_lagged_notice(id_, r.skipped));
                log::debug(log_target::server_session_handlers,
                           "slow client: lagged behind a peer's session output; will replay from ring",
                           {{"session_id", id_.to_string()}, {"client", client_}});
            }
            shedding_ = true;
            // Come back at once: the ring's replay goes out on the next poll.
            return Poll::moved;
        case RecvStatus::ok: take(chunks_, out); break;
    }
    chunks_.clear();
    if (out.size() == start) return ended_ ? Poll::ended : Poll::idle;
    return Poll::moved;
}

void RelayedOutputStream::take(std::vector<OutputChunk>& chunks, std::vector<rpc::OutputItem>& out) {
    for (auto& chunk : chunks) {
        if (chunk.seq <= last_seq_) continue;
        if (reset_next_ && !chunk.control) {
            // A hole the ring could not fill: the client's terminal starts over.
            out.push_back(rpc::OutputItem{id_, chunk.seq, std::string(kTerminalResetPrefix) + chunk.data(), nullptr});
            reset_next_ = false;
        } else {
            out.push_back(rpc::OutputItem{id_, chunk.seq, {}, std::move(chunk.bytes)});
        }
        last_seq_ = chunk.seq;
    }
}

RelayedOutputStream::Replay RelayedOutputStream::catch_up(std::vector<rpc::OutputItem>& out, std::size_t limit,
                                                          std::size_t max_bytes, std::size_t& bytes) {
    RingReplay replay;
    {
        std::lock_guard lock(ring_->mutex);
        replay = ring_->ring.since(last_seq_);
    }
    if (replay.gap) return Replay::unavailable;
    for (auto& c : replay.chunks) {
        if (c.seq <= last_seq_) continue;
        if (out.size() >= limit || bytes >= max_bytes) return Replay::still_full;
        bytes += c.byte_size();
        out.push_back(rpc::OutputItem{id_, c.seq, {}, std::move(c.bytes)});
        last_seq_ = c.seq;
    }
    return Replay::caught_up;
}

bool RelayedOutputStream::notice_due() {
    const auto now = std::chrono::steady_clock::now();
    if (last_notice_ && now - *last_notice_ < kLagNoticeInterval) return false;
    last_notice_ = now;
    return true;
}

void RelayedOutputStream::arm(const boost::asio::any_io_executor& executor, const std::function<void()>& wake) {
    if (*waiting_ || stopped_->load()) return;
    *waiting_ = true;
    disarmed_ = false;
    if (!group_) group_ = WakeGroup::of(rx_, executor);
    group_->arm(rx_, executor, waiting_.get(), [waiting = waiting_, wake] {
        *waiting = false;
        wake();
    });
}

void RelayedOutputStream::disarm() {
    if (!*waiting_) return;
    *waiting_ = false;
    disarmed_ = true;
    group_->disarm(rx_, waiting_.get());
}

}  // namespace velk::sessions
