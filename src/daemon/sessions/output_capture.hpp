#pragma once
// The capture task of one session: keeps the newest output lines in memory and stores the
// output in the database in batches, up to a per-session limit.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "daemon/core/broadcast.hpp"
#include "daemon/sessions/session.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

inline constexpr std::size_t kHistoryTrimAbove = 4500;
inline constexpr std::size_t kHistoryKeep = 4000;
inline constexpr std::size_t kCaptureBatch = 50;
inline constexpr std::uint64_t kCaptureDbLimit = 10000;

// A chunk of output as lines of the history: pieces of at most `max` bytes (the stored line's
// limit), never cut inside a UTF-8 character, so each piece replays on its own.
std::vector<std::string_view> split_history_lines(std::string_view text, std::size_t max);

// A chunk that stays out of the history and the database: a daemon status or bootstrap line.
bool is_capture_control_line(const OutputChunk& chunk);

class CaptureTask : public std::enable_shared_from_this<CaptureTask> {
public:
    static std::shared_ptr<CaptureTask> start(boost::asio::any_io_executor executor, Uuid session_id,
                                              BroadcastReceiver<OutputChunk> receiver,
                                              std::shared_ptr<LineHistory> history,
                                              std::shared_ptr<db::Database> db,
                                              std::chrono::steady_clock::duration tick);
    // Ends the task at once; lines not yet handed over are lost.
    void abort();

private:
    explicit CaptureTask(boost::asio::any_io_executor executor) : strand_(boost::asio::make_strand(executor)) {}

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::cancellation_signal signal_;
};

}  // namespace velk::sessions
