#pragma once
// One viewer's stream of one session's output, polled by the viewer's connection, whether the
// session runs here or another node relays it: the one place where a viewer that falls behind is
// handled. It never holds the session up. A viewer that lost output is told and caught up from
// what the session's ring still holds; one too far behind for that, behind in time, or with more
// ahead than its link carries in a moment, is shown the present instead: one terminal reset and
// the newest screenful, then live output. Once the session has ended, what the stream holds still
// goes out, and then the end.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

inline constexpr auto kLagNoticeInterval = std::chrono::seconds(15);
// A viewer whose next output is older than this is shown the present (a reset and its newest
// screenful) rather than fed its backlog at its own pace, as a multiplexer redraws a slow client.
inline constexpr auto kViewerStaleAfter = std::chrono::seconds(5);
// A viewer with more ahead than its link carries in this long, while the program prints more
// than it takes, is shown the present too: a slow link then stays this close to what the session
// shows, whatever its rate. One that drains what it has (a client that only paused a moment) gets
// it whole, unless that would take longer than kLinkDrain.
inline constexpr auto kLinkBacklog = std::chrono::seconds(2);
inline constexpr auto kLinkDrain = std::chrono::seconds(5);
// How far apart the backlog is looked at to tell whether it grows.
inline constexpr auto kBacklogLook = std::chrono::milliseconds(250);
// And not more often than this: between two, it is sent the live output that follows.
inline constexpr auto kPresentInterval = std::chrono::seconds(1);
inline constexpr std::uint64_t kPresentScreenBytes = 64 * 1024;
// Over a slow link the newest screenful is what it carries in this long (a screen's worth at least).
inline constexpr auto kPresentCarry = std::chrono::milliseconds(100);
inline constexpr std::uint64_t kLeastPresentBytes = 8 * 1024;
// ESC c, ESC [ H, ESC [ 2 J: the client's terminal resets before live output resumes after a hole.
inline constexpr std::string_view kTerminalResetPrefix =
    "\x1b"
    "c"
    "\x1b[H"
    "\x1b[2J";

// Where a viewer that lost output is caught up from: the session's own ring here, or the frames
// this node keeps of another node's session.
class OutputHistory {
public:
    virtual ~OutputHistory() = default;
    // The chunks after `after`, or a gap; nothing when the session is not here.
    virtual std::optional<RingReplay> since(std::uint64_t after) const = 0;
    // Asks the session's program to draw its screen again, where it runs here.
    virtual void repaint() const {}
    // How long a drained stream of an ended session waits for more of it: the end a relay
    // carries may be on its way still.
    virtual std::chrono::milliseconds end_wait() const { return std::chrono::milliseconds(0); }
};

class ViewerStream : public rpc::OutputStream {
public:
    // `last_seq`: the last chunk the client has (0: none); `client`: its label, for the log.
    ViewerStream(Uuid session_id, BroadcastReceiver<OutputChunk> rx, std::uint64_t last_seq,
                 std::shared_ptr<const OutputHistory> history, std::string client);
    ~ViewerStream() override;

    std::shared_ptr<std::atomic<bool>> finished() const { return finished_; }
    // Set once the stream is stopped (its client left, detached or subscribed anew).
    std::shared_ptr<const std::atomic<bool>> stopped() const { return stopped_; }
    void stop() { stopped_->store(true); }

    Poll poll(std::vector<rpc::OutputItem>& out, const rpc::PollRoom& room,
              std::vector<wire::ServerMessage>& notices) override;
    bool ready() const override;
    void arm(const boost::asio::any_io_executor& executor, const std::function<void()>& wake) override;
    void disarm() override;
    bool end_of_session() override;

private:
    using Clock = std::chrono::steady_clock;
    enum class Replay { caught_up, still_full, present };

    // One poll's output and its bounds.
    struct Taking {
        std::vector<rpc::OutputItem>& out;
        std::size_t limit;      // items in `out`
        std::size_t max_bytes;  // bytes taken by this poll
        std::uint64_t screen;   // bytes of the present, when it is shown
        std::size_t bytes = 0;
        bool full() const { return out.size() >= limit || bytes >= max_bytes; }
    };

    // Fills the hole after `last_seq_` from the history; for `present`, what it had not sent
    // yet is left in `rest`.
    Replay catch_up(Taking& t, Clock::time_point now, std::vector<OutputChunk>& rest);
    void take(std::vector<OutputChunk>& chunks, Taking& t);
    // Resets the client's terminal and sends the newest screenful of `candidates` (chunks taken
    // already) and of what the receiver holds, moving past the rest; `skipped`: chunks lost before.
    void show_present(Taking& t, std::vector<wire::ServerMessage>& notices, std::vector<OutputChunk> candidates,
                      std::uint64_t skipped, Clock::time_point now);
    static std::uint64_t present_bytes(const rpc::PollRoom& room);
    // More ahead than the link carries in a moment: the present is due.
    bool behind_link(const rpc::PollRoom& room, Clock::time_point now);
    // Once an ended session's stream has nothing more now, or its receiver closed: it ends when
    // it may, with its end line when that has not passed yet; true when it sent the line.
    bool finish(Taking& t, Clock::time_point now, bool closed);
    bool notice_due(Clock::time_point now);
    static bool stale(const OutputChunk& chunk, Clock::time_point now);

    const Uuid id_;
    BroadcastReceiver<OutputChunk> rx_;
    std::uint64_t last_seq_;
    std::shared_ptr<const OutputHistory> history_;
    const std::string client_;
    std::vector<OutputChunk> chunks_;
    bool shedding_ = false;
    bool reset_next_ = false;
    bool ended_ = false;
    // The session's end was heard of; its end line has gone out; since when the stream has had
    // nothing more for it.
    bool ending_ = false;
    bool end_told_ = false;
    std::optional<Clock::time_point> drained_since_;
    std::optional<Clock::time_point> last_notice_;
    std::optional<Clock::time_point> last_present_;
    std::optional<Clock::time_point> last_repaint_;
    // What was ahead of the viewer when last looked at, and whether it has grown since.
    std::pair<std::uint64_t, Clock::time_point> ahead_seen_{};
    bool growing_ = false;
    // A receiver that keeps lagging would log on every chunk: one line per interval instead.
    RepeatedWarning lag_warning_;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> finished_ = std::make_shared<std::atomic<bool>>(false);
    // Armed and not yet woken: nothing new can be there, so polling skips the channel's lock.
    std::shared_ptr<bool> waiting_ = std::make_shared<bool>(false);
    bool disarmed_ = false;
    std::shared_ptr<WakeGroup> group_;
    // Wakes the loop when an ended session's drained stream has waited enough.
    std::optional<boost::asio::steady_timer> end_timer_;
};

}  // namespace velk::sessions
