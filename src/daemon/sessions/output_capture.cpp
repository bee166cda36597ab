#include "daemon/sessions/output_capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/db/session_output.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::session {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kTarget = "velk_daemon::sessions";

void flush_job(std::shared_ptr<db::Database> db, Uuid id, std::vector<std::string> lines) {
    asio::post(blocking_pool(), [db = std::move(db), id, lines = std::move(lines)] {
        try {
            db::db_append_session_output(*db, id, lines);
        } catch (const std::exception& e) {
            log::warn(kTarget, "failed to append output to db", {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    });
}

asio::awaitable<void> capture_session_output(std::shared_ptr<CaptureTask> self, Uuid id,
                                             BroadcastReceiver<OutputChunk> rx, std::shared_ptr<LineHistory> history,
                                             std::shared_ptr<db::Database> db,
                                             std::chrono::steady_clock::duration tick) {
    std::vector<std::string> batch;
    std::uint64_t written = 0;
    auto hand_over = [&] {
        auto lines = std::exchange(batch, {});
        const auto before = written;
        written += lines.size();
        if (!db) return;
        if (before < kCaptureDbLimit && written >= kCaptureDbLimit) {
            log::info(kTarget, "session reached DB output cap; remaining output is live-only",
                      {{"session_id", id.to_string()}});
        }
        flush_job(db, id, std::move(lines));
    };

    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once
    std::size_t since_yield = 0;
    try {
        for (;;) {
            // Checked on every turn, so a busy stream never starves the tick.
            if (std::chrono::steady_clock::now() >= next_tick) {
                // A late tick schedules the next a full period after it.
                next_tick = std::chrono::steady_clock::now() + tick;
                if (!batch.empty()) hand_over();
            }
            // Chunks already waiting are taken without arming the timer.
            auto r = rx.try_recv();
            if (r.status == RecvStatus::empty) {
                since_yield = 0;
                timer.expires_at(next_tick);
                auto ready = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
                if (ready.index() == 1) continue;
                r = std::get<0>(std::move(ready));
            } else if (++since_yield >= 256) {
                // Let the other sessions' tasks run during a long burst.
                since_yield = 0;
                co_await asio::post(executor, asio::use_awaitable);
            }
            if (r.status == RecvStatus::closed) break;
            if (r.status == RecvStatus::lagged) {
                log::warn(kTarget, "output capture lagged, some lines lost",
                          {{"session_id", id.to_string()}, {"skipped", r.skipped}});
                continue;
            }
            if (r.status != RecvStatus::ok) continue;
            const OutputChunk& chunk = *r.value;
            const bool control = is_capture_control_line(chunk);
            {
                std::lock_guard lock(history->mutex);
                if (!control) history->lines.push_back(chunk.data());
                history->last_seq = chunk.seq;
                if (history->lines.size() > kHistoryTrimAbove) {
                    history->lines.erase(history->lines.begin(),
                                         history->lines.end() - static_cast<std::ptrdiff_t>(kHistoryKeep));
                }
            }
            if (control || written >= kCaptureDbLimit) continue;
            batch.push_back(chunk.data());
            if (batch.size() >= kCaptureBatch) hand_over();
        }
    } catch (const boost::system::system_error&) {
        co_return;  // aborted: what is in the batch is lost
    }
    if (!batch.empty() && db) {
        try {
            auto job = [db, id, lines = std::move(batch)] { db::db_append_session_output(*db, id, lines); };
            co_await run_blocking(std::move(job));
        } catch (const std::exception& e) {
            log::warn(kTarget, "failed to flush output to db on exit", {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    }
}

}  // namespace

bool is_capture_control_line(const OutputChunk& chunk) {
    return chunk.control && !chunk.data().starts_with(kResizePrefix);
}

std::shared_ptr<CaptureTask> CaptureTask::start(asio::any_io_executor executor, Uuid session_id,
                                                BroadcastReceiver<OutputChunk> receiver,
                                                std::shared_ptr<LineHistory> history, std::shared_ptr<db::Database> db,
                                                std::chrono::steady_clock::duration tick) {
    auto task = std::shared_ptr<CaptureTask>(new CaptureTask(std::move(executor)));
    asio::co_spawn(task->strand_,
                   capture_session_output(task, session_id, std::move(receiver), std::move(history), std::move(db), tick),
                   asio::bind_cancellation_slot(task->signal_.slot(), asio::detached));
    return task;
}

void CaptureTask::abort() {
    asio::post(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

}  // namespace velk::session
