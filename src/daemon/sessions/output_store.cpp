#include "daemon/sessions/output_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/session_output.hpp"
#include "daemon/db/sessions.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

struct OutputStore::State {
    State(std::shared_ptr<db::Database> db, Uuid id)
        : db(std::move(db)), id(id), queue(asio::make_strand(blocking_pool().get_executor())) {}

    // Runs on `queue` only.
    void write(const std::vector<HistoryLine>& lines, std::uint64_t end, std::string_view failure_message) {
        backlog -= bytes_of(lines);
        if (deleted) return;
        try {
            std::vector<std::string_view> texts(lines.begin(), lines.end());
            db::db_append_session_output(*db, id, texts);
        } catch (const std::exception& e) {
            log::warn(log_target::session, failure_message, {{"session_id", id.to_string()}, {"error", e.what()}});
        }
        // Lines of a failed batch are not in the database; the capture history may still hold them.
        stored_end = std::max(stored_end, end);
    }

    std::shared_ptr<db::Database> db;
    Uuid id;
    asio::strand<BlockingPool::executor_type> queue;
    static std::uint64_t bytes_of(const std::vector<HistoryLine>& lines) {
        std::uint64_t n = 0;
        for (const auto& l : lines) n += l.size();
        return n;
    }

    // Captured lines before this position are in the database (or never will be), none after it.
    std::uint64_t stored_end = 0;
    bool deleted = false;
    std::atomic<std::uint64_t> backlog{0};
};

OutputStore::OutputStore(std::shared_ptr<db::Database> db, Uuid session_id)
    : state_(std::make_shared<State>(std::move(db), session_id)) {}

std::uint64_t OutputStore::backlog_bytes() const { return state_->backlog.load(); }

asio::awaitable<void> OutputStore::drained() const {
    // A job queued behind every write queued so far.
    auto job = [] {};
    co_await run_blocking_on(state_->queue, std::move(job));
}

void OutputStore::append(std::vector<HistoryLine> lines, std::uint64_t end) {
    state_->backlog += State::bytes_of(lines);
    asio::post(state_->queue, [state = state_, lines = std::move(lines), end] {
        state->write(lines, end, "failed to append output to db");
    });
}

asio::awaitable<void> OutputStore::append_now(std::vector<HistoryLine> lines, std::uint64_t end,
                                              std::string_view failure_message) {
    state_->backlog += State::bytes_of(lines);
    auto job = [state = state_, lines = std::move(lines), end, failure_message] {
        state->write(lines, end, failure_message);
    };
    co_await run_blocking_on(state_->queue, std::move(job));
}

void OutputStore::save_resume_id(std::shared_ptr<ResumeIdCell> cell) {
    asio::post(state_->queue, [state = state_, cell = std::move(cell)] {
        if (state->deleted) return;
        const std::optional<std::string> id = cell->value();
        try {
            if (id) {
                db::db_update_session_resume_id(*state->db, state->id, *id);
            } else {
                db::db_clear_session_resume_id(*state->db, state->id);
            }
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to persist agent conversation id",
                      {{"session_id", state->id.to_string()}, {"error", e.what()}});
        }
    });
}

void OutputStore::delete_record(std::string_view failure_message) {
    asio::post(state_->queue, [state = state_, failure_message] {
        state->deleted = true;
        state->stored_end = 0;
        try {
            db::db_delete_session(*state->db, state->id);
        } catch (const std::exception& e) {
            log::warn(log_target::session, std::string(failure_message) + e.what(),
                      {{"session_id", state->id.to_string()}});
        }
    });
}

asio::awaitable<StoredAndCaptured> OutputStore::read_with(std::shared_ptr<LineHistory> history) const {
    auto job = [state = state_, history = std::move(history)] {
        std::vector<std::string> stored;
        std::uint64_t stored_end = state->stored_end;
        try {
            stored = db::db_load_session_output_tail(*state->db, state->id, -1);
        } catch (const std::exception& e) {
            log::warn(log_target::server_session_handlers, std::string("failed to load output history: ") + e.what(),
                      {{"session_id", state->id.to_string()}});
            stored_end = 0;
        }
        return history->read([&](const CapturedLines& held) {
            return StoredAndCaptured{
                join_stored_and_captured(std::move(stored), held.lines, held.first_line, stored_end), held.last_seq};
        });
    };
    co_return co_await run_blocking_on(state_->queue, std::move(job));
}

}  // namespace velk::sessions
