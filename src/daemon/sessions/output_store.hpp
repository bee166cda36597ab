#pragma once
// The database copy of one session's captured output (and of its agent's conversation id). Batches
// are written one at a time, in the order the capture hands them over, and a read runs between two
// writes: it knows exactly which captured lines the database holds, so stored and in-memory lines
// join with every line once.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/sessions/session.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

// `stored`, then the lines of `captured` from position `stored_end` on, where `first_line` is the
// position of captured.front() (positions count every captured line from the session's start).
template <typename Captured>
std::vector<std::string> join_stored_and_captured(std::vector<std::string> stored, const Captured& captured,
                                                  std::uint64_t first_line, std::uint64_t stored_end) {
    const std::uint64_t skip = stored_end > first_line ? stored_end - first_line : 0;
    if (skip < captured.size())
        stored.insert(stored.end(), captured.begin() + static_cast<std::ptrdiff_t>(skip), captured.end());
    return stored;
}

struct StoredAndCaptured {
    std::vector<std::string> lines;
    std::uint64_t last_seq = 0;  // of the capture history, at the moment of the read
};

class OutputStore {
public:
    OutputStore(std::shared_ptr<db::Database> db, Uuid session_id);

    // Queues the lines that end at capture position `end`; a failure is logged.
    void append(std::vector<HistoryLine> lines, std::uint64_t end);
    // Bytes of lines queued and not yet written, and the wait until those are.
    std::uint64_t backlog_bytes() const;
    boost::asio::awaitable<void> drained() const;
    // The same, waiting until they are written; the failure is logged as `failure_message`.
    boost::asio::awaitable<void> append_now(std::vector<HistoryLine> lines, std::uint64_t end,
                                            std::string_view failure_message);
    // Stores the cell's value as the session's conversation id (clears it when empty), as it is
    // when the write runs; a failure is logged.
    void save_resume_id(std::shared_ptr<ResumeIdCell> cell);
    // Deletes the session's record and with it its stored lines; nothing is stored afterwards.
    void delete_record(std::string_view failure_message);
    // The stored lines and then those of `history` not stored, each once and in order.
    boost::asio::awaitable<StoredAndCaptured> read_with(std::shared_ptr<LineHistory> history) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velk::sessions
