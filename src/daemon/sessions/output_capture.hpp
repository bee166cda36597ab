#pragma once
// The capture task of one session: keeps the newest output lines in memory and stores the
// output in the database in batches, up to a per-session limit.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/shared_wake.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/session.hpp"
#include "util/awaitable.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

inline constexpr std::size_t kHistoryTrimAbove = 4500;
inline constexpr std::size_t kHistoryKeep = 4000;
// Nor does it hold more output than the ring: a flood of long lines keeps its newest 4 MiB in
// memory (the same chunks as the ring), not 4000 lines of up to 8 KiB each.
inline constexpr std::uint64_t kHistoryMaxBytes = kRingMaxBytes;
inline constexpr std::size_t kCaptureBatch = 50;
inline constexpr std::uint64_t kCaptureDbLimit = 10000;
// Output handed to the database and not yet written at most: past it the capture waits for the
// database (and a flood's program, a while, for the capture).
inline constexpr std::uint64_t kStoreBacklogBytes = 2 * 1024 * 1024;

// A chunk of output as lines of the history: pieces of at most `max` bytes (the stored line's
// limit), never cut inside a UTF-8 character, so each piece replays on its own.
std::vector<std::string_view> split_history_lines(std::string_view text, std::size_t max);

// A chunk that stays out of the history and the database: a daemon status or bootstrap line.
bool is_capture_control_line(const OutputChunk& chunk);

// The history's lock held: appends the lines of one chunk, then lets the oldest go, from 4500
// lines down to 4000, and past kHistoryMaxBytes of chunks (the newest chunk always stays).
void append_history_lines(CapturedLines& history, const std::vector<HistoryLine>& lines);

class CaptureTask : public std::enable_shared_from_this<CaptureTask>, public SharedWake::Waiter {
public:
    // `pace`: when set, the session's program waits for the capture while it is a window behind.
    // `wake`: the wake-up it shares with the other watchers on `executor` (which then runs one
    // step at a time); none: its own.
    static std::shared_ptr<CaptureTask> start(boost::asio::any_io_executor executor, Uuid session_id,
                                              BroadcastReceiver<OutputChunk> receiver,
                                              std::shared_ptr<LineHistory> history, std::shared_ptr<db::Database> db,
                                              std::chrono::steady_clock::duration tick,
                                              std::shared_ptr<OutputPacer::Reader> pace = nullptr,
                                              std::shared_ptr<SharedWake> wake = nullptr);
    // Ends the task at once; lines not yet handed over are lost.
    void abort();

    ~CaptureTask();

private:
    // The output, the close or the tick came: the next run starts.
    void woken() override;
    struct CaptureState;

    explicit CaptureTask(boost::asio::any_io_executor executor);
    static boost::asio::awaitable<void> run(std::shared_ptr<CaptureTask> self);
    static boost::asio::awaitable<void> end(std::shared_ptr<CaptureTask> self);
    void spawn();
    // Between runs: the next output, the close or the tick starts a run.
    void wait_for_output();
    // The capture has ended: its receiver, timer and wake-up are let go.
    void finish();

    // The executor itself when it runs one step at a time (a watcher loop of one thread), else a
    // strand of it: a strand's state is a few hundred bytes of every idle session.
    boost::asio::any_io_executor executor_;
    std::unique_ptr<CaptureState> state_;
    // The run under way: a run is let finish (it ends at its next turn once aborted).
    TaskScope runs_;
};

}  // namespace velk::sessions
