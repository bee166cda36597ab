#include "daemon/sessions/viewer_stream.hpp"

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/wake_group.hpp"
#include "daemon/sessions/output_lag.hpp"
#include "daemon/sessions/status_line.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

ViewerStream::ViewerStream(Uuid session_id, BroadcastReceiver<OutputChunk> rx, std::uint64_t last_seq,
                           std::shared_ptr<const OutputHistory> history, std::string client)
    : id_(session_id),
      rx_(std::move(rx)),
      last_seq_(last_seq),
      history_(std::move(history)),
      client_(std::move(client)) {}

ViewerStream::~ViewerStream() {
    if (auto burst = lag_warning_.take_pending()) log_output_lag(id_, *burst);
    finished_->store(true);
}

rpc::OutputStream::Poll ViewerStream::poll(std::vector<rpc::OutputItem>& out, const rpc::PollRoom& room,
                                           std::vector<wire::ServerMessage>& notices) {
    if (stopped_->load() || ended_) return Poll::ended;
    // Armed: its wake-up is on its way once something was sent, and this loop may well be here
    // first (it stays awake for a keystroke's echo). An ended session's stream has its end to give.
    if (!ending_ && (*waiting_ || disarmed_) && !rx_.may_have_value()) return Poll::idle;
    const auto now = Clock::now();
    const std::size_t start = out.size();
    Taking t{out, start + room.items, room.bytes, present_bytes(room)};
    // The program may have fallen silent while this viewer was behind: what it missed comes from
    // the history now, not when some later chunk happens to arrive.
    if (shedding_) {
        std::vector<OutputChunk> rest;
        switch (catch_up(t, now, rest)) {
            case Replay::caught_up: shedding_ = false; break;
            case Replay::present:
                shedding_ = false;
                show_present(t, notices, std::move(rest), 0, now);
                return Poll::moved;
            case Replay::still_full: return Poll::moved;
        }
    }
    if (t.full()) return Poll::moved;
    if (behind_link(room, now)) {
        show_present(t, notices, {}, 0, now);
        return Poll::moved;
    }
    chunks_.clear();
    const auto r = rx_.try_recv_some(chunks_, t.limit - out.size(), t.max_bytes - t.bytes);
    bool closed = false;
    switch (r.status) {
        case RecvStatus::empty: break;
        case RecvStatus::closed: closed = true; break;
        case RecvStatus::lagged:
            if (auto burst = lag_warning_.note(r.skipped)) log_output_lag(id_, *burst);
            if (notice_due(now)) {
                notices.push_back(output_lagged_notice(id_, r.skipped));
                log::debug(log_target::server_session_handlers,
                           "slow client: lagged behind the session's output; will replay from ring",
                           {{"session_id", id_.to_string()}, {"client", client_}});
            }
            shedding_ = true;
            history_->repaint();
            // Come back at once: the replay goes out on the next poll.
            return Poll::moved;
        case RecvStatus::ok:
            if (stale(chunks_.front(), now)) {
                show_present(t, notices, std::exchange(chunks_, {}), 0, now);
                return Poll::moved;
            }
            take(chunks_, t);
            chunks_.clear();
            break;
    }
    bool moved = out.size() > start;
    if (moved) drained_since_.reset();
    if ((ending_ || closed || end_told_) && (!moved || end_told_)) moved = finish(t, now, closed) || moved;
    if (!moved) return ended_ ? Poll::ended : Poll::idle;
    return Poll::moved;
}

bool ViewerStream::finish(Taking& t, Clock::time_point now, bool closed) {
    if (!closed && !end_told_) {
        // A relay's end may still be on its way: the stream waits for it a moment.
        if (!drained_since_) drained_since_ = now;
        if (now - *drained_since_ < history_->end_wait()) return false;
    }
    ended_ = true;
    finished_->store(true);
    // A stream that closes before the session's end was heard of leaves the telling to that.
    if (end_told_ || !ending_) return false;
    t.out.push_back(rpc::OutputItem{id_, 0, session_end_line(id_), nullptr});
    end_told_ = true;
    return true;
}

void ViewerStream::take(std::vector<OutputChunk>& chunks, Taking& t) {
    for (auto& chunk : chunks) {
        if (chunk.seq <= last_seq_) continue;
        const std::size_t size = chunk.byte_size();
        if (chunk.control && is_session_end_line(chunk.data(), id_)) end_told_ = true;
        if (reset_next_ && !chunk.control) {
            // A hole: the client's terminal starts over before the output it goes on with.
            t.out.push_back(rpc::OutputItem{id_, chunk.seq, std::string(kTerminalResetPrefix) + chunk.data(), nullptr});
            reset_next_ = false;
        } else {
            // The chunk's own bytes, shared with the other readers.
            t.out.push_back(rpc::OutputItem{id_, chunk.seq, {}, std::move(chunk.bytes)});
        }
        t.bytes += size;
        last_seq_ = chunk.seq;
    }
}

ViewerStream::Replay ViewerStream::catch_up(Taking& t, Clock::time_point now, std::vector<OutputChunk>& rest) {
    auto replay = history_->since(last_seq_);
    if (!replay || replay->gap) return Replay::present;
    auto& chunks = replay->chunks;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        auto& c = chunks[i];
        if (c.seq <= last_seq_) continue;
        if (stale(c, now)) {
            rest.assign(std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(i)),
                        std::make_move_iterator(chunks.end()));
            return Replay::present;
        }
        if (t.full()) return Replay::still_full;
        t.bytes += c.byte_size();
        t.out.push_back(rpc::OutputItem{id_, c.seq, {}, std::move(c.bytes)});
        last_seq_ = c.seq;
    }
    return Replay::caught_up;
}

namespace {

// The last `bytes` of a chunk of program output, from the start of a line when one begins there,
// so that a terminal that starts over does not start inside an escape sequence.
OutputChunk tail_of(const OutputChunk& chunk, std::size_t bytes) {
    std::string_view data = chunk.data();
    data.remove_prefix(data.size() - std::min(bytes, data.size()));
    if (const auto line = data.find('\n'); line != std::string_view::npos && line + 1 < data.size())
        data.remove_prefix(line + 1);
    OutputChunk out = chunk;
    out.bytes = std::make_shared<const std::string>(data);
    return out;
}

}  // namespace

void ViewerStream::show_present(Taking& t, std::vector<wire::ServerMessage>& notices,
                                std::vector<OutputChunk> candidates, std::uint64_t skipped, Clock::time_point now) {
    // What it has not read is let go (its memory with it); its terminal starts over from the
    // newest screenful, so it shows what the session shows now. Once: what follows is live.
    skipped += rx_.skip_to_newest(candidates, t.screen);
    std::erase_if(candidates, [&](const OutputChunk& c) { return c.seq <= last_seq_; });
    std::uint64_t bytes = 0;
    auto first = candidates.end();
    while (first != candidates.begin() && bytes < t.screen) {
        --first;
        if (!first->control) bytes += first->byte_size();
    }
    // The session's own lines among what goes are still told (its end above all).
    std::vector<OutputChunk> screen;
    for (auto it = candidates.begin(); it != first; ++it) {
        if (it->control && it->data().starts_with(kStatusPrefix))
            screen.push_back(std::move(*it));
        else
            ++skipped;
    }
    // A chunk larger than what is left of the screen (a relayed frame holds up to 256 KiB) gives
    // its last bytes.
    if (first != candidates.end() && !first->control && bytes > t.screen) {
        screen.push_back(tail_of(*first, t.screen - (bytes - first->byte_size())));
        ++first;
    }
    screen.insert(screen.end(), std::make_move_iterator(first), std::make_move_iterator(candidates.end()));
    last_present_ = now;
    if (auto burst = lag_warning_.note(skipped)) log_output_lag(id_, *burst);
    if (notice_due(now)) notices.push_back(output_lagged_notice(id_, skipped));
    reset_next_ = true;
    take(screen, t);
    // The program is asked to draw its screen again once a while: over a slow link the present
    // comes every second, and a program that redraws at each ask would only flood it more.
    if (!last_repaint_ || now - *last_repaint_ >= kLagNoticeInterval) {
        last_repaint_ = now;
        history_->repaint();
    }
}

std::uint64_t ViewerStream::present_bytes(const rpc::PollRoom& room) {
    if (!room.link_rate) return kPresentScreenBytes;
    const auto carried =
        static_cast<std::uint64_t>(*room.link_rate * std::chrono::duration<double>(kPresentCarry).count());
    return std::clamp(carried, kLeastPresentBytes, kPresentScreenBytes);
}

bool ViewerStream::behind_link(const rpc::PollRoom& room, Clock::time_point now) {
    if (!room.link_rate || *room.link_rate <= 0) return false;
    const auto ahead = rx_.bytes_ahead();
    // Whether the program has printed more than the viewer took, lately.
    if (now - ahead_seen_.second >= kBacklogLook) {
        growing_ = ahead > ahead_seen_.first;
        ahead_seen_ = {ahead, now};
    }
    if (last_present_ && now - *last_present_ < kPresentInterval) return false;
    if (ahead <= kPresentScreenBytes) return false;
    const double secs = static_cast<double>(ahead) / *room.link_rate;
    // A backlog that grows past what the link carries in a moment, or that would take long even
    // if nothing more came; one it drains in a few seconds (a client that read nothing a moment
    // and reads again) it gets whole.
    return (growing_ && secs > std::chrono::duration<double>(kLinkBacklog).count()) ||
           secs > std::chrono::duration<double>(kLinkDrain).count();
}

bool ViewerStream::stale(const OutputChunk& chunk, Clock::time_point now) {
    return chunk.at != Clock::time_point{} && now - chunk.at > kViewerStaleAfter;
}

bool ViewerStream::notice_due(Clock::time_point now) {
    if (last_notice_ && now - *last_notice_ < kLagNoticeInterval) return false;
    last_notice_ = now;
    return true;
}

bool ViewerStream::ready() const {
    if (stopped_->load() || ended_ || shedding_ || rx_.ready()) return true;
    // An ended session's stream has its end to give, once it has waited for the rest.
    return ending_ && (!drained_since_ || Clock::now() - *drained_since_ >= history_->end_wait());
}

bool ViewerStream::end_of_session() {
    if (stopped_->load() || ended_) return false;
    ending_ = true;
    return true;
}

void ViewerStream::arm(const asio::any_io_executor& executor, const std::function<void()>& wake) {
    if (stopped_->load()) return;
    if (ending_ && drained_since_ && !ended_) {
        // Woken once the wait for the rest of an ended session is over, if nothing comes first.
        if (!end_timer_) end_timer_.emplace(executor);
        end_timer_->expires_at(*drained_since_ + history_->end_wait());
        end_timer_->async_wait([wake](boost::system::error_code ec) {
            if (!ec) wake();
        });
    }
    if (*waiting_) return;
    *waiting_ = true;
    disarmed_ = false;
    if (!group_) group_ = WakeGroup::of(rx_, executor);
    group_->arm(rx_, executor, waiting_.get(), [waiting = waiting_, wake] {
        *waiting = false;
        wake();
    });
}

void ViewerStream::disarm() {
    if (!*waiting_) return;
    *waiting_ = false;
    disarmed_ = true;  // until armed again, polled without the lock as when armed
    group_->disarm(rx_, waiting_.get());
}

}  // namespace velk::sessions
