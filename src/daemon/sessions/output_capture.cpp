#include "daemon/sessions/output_capture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/db/session_output.hpp"
#include "daemon/sessions/output_store.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/repeated_warning.hpp"
#include "daemon/core/runtime.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> capture_session_output(std::shared_ptr<CaptureTask> self, Uuid id,
                                             BroadcastReceiver<OutputChunk> rx, std::shared_ptr<LineHistory> history,
                                             std::shared_ptr<OutputStore> store,
                                             std::chrono::steady_clock::duration tick,
                                             std::shared_ptr<OutputPacer::Reader> pace) {
    std::vector<HistoryLine> batch;
    std::uint64_t written = 0;
    // Positions among all captured lines: the next line's, and the one after the last batched.
    std::uint64_t next_line = 0, batch_end = 0;
    auto hand_over = [&] {
        auto lines = std::exchange(batch, {});
        const auto before = written;
        written += lines.size();
        if (!store) return;
        if (before < kCaptureDbLimit && written >= kCaptureDbLimit) {
            log::info(log_target::session, "session reached DB output cap; remaining output is live-only",
                      {{"session_id", id.to_string()}});
        }
        store->append(std::move(lines), batch_end);
    };

    // A capture behind the broadcast's bound lags on every chunk: one line per interval.
    RepeatedWarning lag_warning;
    auto warn_lag = [&](const RepeatedWarning::Burst &burst) {
        log::warn(log_target::session, "output capture lagged, some lines lost",
                  {{"session_id", id.to_string()}, {"skipped", burst.amount}, {"lags", burst.times}});
    };

    auto executor = co_await asio::this_coro::executor;
    // One wake-up for both the output and the tick: a chunk does not cancel and re-arm a timer.
    auto wake = std::make_shared<velk::detail::WakeChannel>(executor, 1);
    asio::steady_timer timer(executor);
    auto next_tick = std::chrono::steady_clock::now();  // the first tick comes at once
    std::optional<std::chrono::steady_clock::time_point> armed;
    std::size_t since_yield = 0;
    std::vector<HistoryLine> lines;
    try {
        for (;;) {
            // Checked on every turn, so a busy stream never starves the tick.
            if (std::chrono::steady_clock::now() >= next_tick) {
                // A late tick schedules the next a full period after it.
                next_tick = std::chrono::steady_clock::now() + tick;
                if (!batch.empty()) hand_over();
            }
            auto r = rx.try_recv();
            if (r.status == RecvStatus::empty) {
                since_yield = 0;
                // Only a batch waiting to be stored needs the tick; the timer is armed once per tick.
                if (!batch.empty() && armed != next_tick) {
                    armed = next_tick;
                    timer.expires_at(next_tick);
                    timer.async_wait([wake](boost::system::error_code ec) {
                        if (!ec) wake->try_send(boost::system::error_code{});
                    });
                }
                rx.notify_when_ready(wake);
                co_await wake->async_receive(asio::use_awaitable);
                continue;
            } else if (++since_yield >= 256) {
                // Let the other sessions' tasks run during a long burst.
                since_yield = 0;
                co_await asio::post(executor, asio::use_awaitable);
            }
            if (r.status == RecvStatus::closed) break;
            if (r.status == RecvStatus::lagged) {
                if (auto burst = lag_warning.note(r.skipped)) warn_lag(*burst);
                continue;
            }
            if (r.status != RecvStatus::ok) continue;
            const OutputChunk& chunk = *r.value;
            const bool control = is_capture_control_line(chunk);
            // The lines are pieces of the chunk: the history and the store share its bytes.
            const std::string_view text = chunk.data();
            lines.clear();
            for (auto piece : split_history_lines(text, db::kMaxOutputLineBytes))
                lines.emplace_back(chunk.bytes, static_cast<std::size_t>(piece.data() - text.data()), piece.size());
            {
                std::lock_guard lock(history->mutex);
                if (!control) append_history_lines(*history, lines);
                history->last_seq = chunk.seq;
            }
            if (pace) pace->taken(chunk.seq);
            if (control) continue;
            next_line += lines.size();
            if (written >= kCaptureDbLimit) continue;
            batch.insert(batch.end(), lines.begin(), lines.end());
            batch_end = next_line;
            if (batch.size() >= kCaptureBatch) {
                if (store && store->backlog_bytes() >= kStoreBacklogBytes) co_await store->drained();
                hand_over();
            }
        }
    } catch (const boost::system::system_error&) {
        co_return;  // aborted: what is in the batch is lost
    }
    if (auto burst = lag_warning.take_pending()) warn_lag(*burst);
    if (!batch.empty() && store) {
        try {
            co_await store->append_now(std::move(batch), batch_end, "failed to flush output to db on exit");
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to flush output to db on exit",
                      {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    }
}

}  // namespace

std::vector<std::string_view> split_history_lines(std::string_view text, std::size_t max) {
    std::vector<std::string_view> lines;
    while (text.size() > max) {
        std::size_t cut = max;
        // Back over the continuation bytes of a character the cut would split.
        while (cut > max - 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        lines.push_back(text.substr(0, cut));
        text.remove_prefix(cut);
    }
    lines.push_back(text);
    return lines;
}

bool is_capture_control_line(const OutputChunk& chunk) {
    return chunk.control && !chunk.data().starts_with(kResizePrefix);
}

void append_history_lines(LineHistory& history, const std::vector<HistoryLine>& lines) {
    auto& held = history.lines;
    for (const auto& line : lines) {
        if (held.empty() || held.back().chunk() != line.chunk()) history.chunk_bytes += line.chunk()->size();
        held.push_back(line);
    }
    auto drop_oldest = [&] {
        const HistoryLine& oldest = held.front();
        history.starts_text_line = oldest.ends_with('\n');
        ++history.first_line;
        if (held.size() == 1 || held[1].chunk() != oldest.chunk()) history.chunk_bytes -= oldest.chunk()->size();
        held.pop_front();
    };
    if (held.size() > kHistoryTrimAbove) {
        for (auto cut = held.size() - kHistoryKeep; cut > 0; --cut) drop_oldest();
    }
    while (history.chunk_bytes > kHistoryMaxBytes && held.front().chunk() != held.back().chunk()) drop_oldest();
}

CaptureTask::CaptureTask(asio::any_io_executor executor)
    : executor_(awaitable_group::runs_in_order(executor) ? executor : asio::make_strand(executor)) {}

std::shared_ptr<CaptureTask> CaptureTask::start(asio::any_io_executor executor, Uuid session_id,
                                                BroadcastReceiver<OutputChunk> receiver,
                                                std::shared_ptr<LineHistory> history, std::shared_ptr<db::Database> db,
                                                std::chrono::steady_clock::duration tick,
                                                std::shared_ptr<OutputPacer::Reader> pace) {
    auto task = std::shared_ptr<CaptureTask>(new CaptureTask(std::move(executor)));
    std::shared_ptr<OutputStore> store;
    if (db) {
        store = std::make_shared<OutputStore>(std::move(db), session_id);
        std::lock_guard lock(history->mutex);
        history->store = store;
    }
    asio::co_spawn(task->executor_,
                   capture_session_output(task, session_id, std::move(receiver), std::move(history), std::move(store), tick,
                                          std::move(pace)),
                   asio::bind_cancellation_slot(task->signal_.slot(), asio::detached));
    return task;
}

void CaptureTask::abort() {
    asio::post(executor_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

}  // namespace velk::sessions
