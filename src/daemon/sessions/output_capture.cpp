#include "daemon/sessions/output_capture.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/repeated_warning.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/session_output.hpp"
#include "daemon/sessions/output_store.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

struct CaptureTask::CaptureState {
    CaptureState(const asio::any_io_executor& executor, Uuid session_id, BroadcastReceiver<OutputChunk> receiver,
                 std::shared_ptr<LineHistory> lines, std::shared_ptr<OutputStore> output_store,
                 std::chrono::steady_clock::duration period, std::shared_ptr<OutputPacer::Reader> paced,
                 std::shared_ptr<SharedWake> shared_wake)
        : id(session_id),
          rx(std::move(receiver)),
          history(std::move(lines)),
          store(std::move(output_store)),
          tick(period),
          pace(std::move(paced)),
          wake(shared_wake ? std::move(shared_wake) : std::make_shared<SharedWake>(executor)),
          timer(executor) {}

    Uuid id;
    // Let go once the capture ends: a lossless receiver left behind would hold the program back.
    std::optional<BroadcastReceiver<OutputChunk>> rx;
    std::shared_ptr<LineHistory> history;
    std::shared_ptr<OutputStore> store;
    std::chrono::steady_clock::duration tick;
    std::shared_ptr<OutputPacer::Reader> pace;
    // One wake-up for both the output and the tick: a chunk does not cancel and re-arm a timer.
    std::shared_ptr<SharedWake> wake;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point next_tick = std::chrono::steady_clock::now();  // the first tick comes at once
    std::optional<std::chrono::steady_clock::time_point> armed;
    std::vector<HistoryLine> batch;
    std::uint64_t written = 0;
    // Positions among all captured lines: the next line's, and the one after the last batched.
    std::uint64_t next_line = 0, batch_end = 0;
    RepeatedWarning lag_warning;
    // A run is under way; abort() asked the capture to end; it has ended.
    bool running = false;
    bool aborted = false;
    bool ended = false;

    // A late tick schedules the next a full period after it. Checked on every turn, so a busy
    // stream never starves the tick.
    void tick_if_due() {
        if (std::chrono::steady_clock::now() < next_tick) return;
        next_tick = std::chrono::steady_clock::now() + tick;
        if (!batch.empty()) hand_over();
    }

    // Only a batch waiting to be stored needs the tick; the timer is armed once per tick.
    void arm_tick() {
        if (batch.empty() || armed == next_tick) return;
        armed = next_tick;
        timer.expires_at(next_tick);
        timer.async_wait([wake = wake](boost::system::error_code ec) {
            if (!ec) wake->signal();
        });
    }

    // The chunk's lines go into the history and, unless it is a control line or the store is
    // full, into the batch: true when they did. The lines are pieces of the chunk: the history
    // and the store share its bytes.
    bool take(const OutputChunk& chunk, std::vector<HistoryLine>& lines) {
        const bool control = is_capture_control_line(chunk);
        const std::string_view text = chunk.data();
        lines.clear();
        for (auto piece : split_history_lines(text, db::kMaxOutputLineBytes))
            lines.emplace_back(chunk.bytes, static_cast<std::size_t>(piece.data() - text.data()), piece.size());
        if (control)
            history->passed(chunk.seq);
        else
            history->append(lines, chunk.seq);
        if (pace) pace->taken(chunk.seq);
        if (control) return false;
        next_line += lines.size();
        if (written >= kCaptureDbLimit) return false;
        batch.insert(batch.end(), lines.begin(), lines.end());
        batch_end = next_line;
        return true;
    }

    void hand_over() {
        auto lines = std::exchange(batch, {});
        const auto before = written;
        written += lines.size();
        if (!store) return;
        if (before < kCaptureDbLimit && written >= kCaptureDbLimit) {
            log::info(log_target::session, "session reached DB output cap; remaining output is live-only",
                      {{"session_id", id.to_string()}});
        }
        store->append(std::move(lines), batch_end);
    }

    // A capture behind the broadcast's bound lags on every chunk: one line per interval.
    void warn_lag(const RepeatedWarning::Burst& burst) const {
        log::warn(log_target::session, "output capture lagged, some lines lost",
                  {{"session_id", id.to_string()}, {"skipped", burst.amount}, {"lags", burst.times}});
    }
};

// A chunk of output at a time while there is output; then the run ends, and the next output, the
// close or the tick of a batch waiting to be stored starts the next: an idle session's capture
// holds its state, one pending receive and at most one timer wait, not a coroutine's frame.
asio::awaitable<void> CaptureTask::run(std::shared_ptr<CaptureTask> self) {
    CaptureState& st = *self->state_;
    auto& rx = *st.rx;
    auto executor = co_await asio::this_coro::executor;
    std::size_t since_yield = 0;
    std::vector<HistoryLine> lines;
    try {
        for (;;) {
            if (st.aborted) break;
            st.tick_if_due();
            auto r = rx.try_recv();
            if (r.status == RecvStatus::empty) {
                st.arm_tick();
                st.running = false;
                self->wait_for_output();
                rx.notify_when_ready(SharedWake::channel(st.wake), false);
                co_return;
            } else if (++since_yield >= 256) {
                // Let the other sessions' tasks run during a long burst.
                since_yield = 0;
                co_await asio::post(executor, asio::use_awaitable);
            }
            if (r.status == RecvStatus::closed) break;
            if (r.status == RecvStatus::lagged) {
                if (auto burst = st.lag_warning.note(r.skipped)) st.warn_lag(*burst);
                continue;
            }
            if (r.status != RecvStatus::ok) continue;
            if (st.take(*r.value, lines) && st.batch.size() >= kCaptureBatch) {
                if (st.store && st.store->backlog_bytes() >= kStoreBacklogBytes) co_await st.store->drained();
                st.hand_over();
            }
        }
    } catch (const boost::system::system_error&) {
        self->finish();
        co_return;  // a wait that failed: what is in the batch is lost
    }
    co_await end(std::move(self));
}

// The output closed or the capture was aborted: the lines still batched are stored, unless it was
// aborted.
asio::awaitable<void> CaptureTask::end(std::shared_ptr<CaptureTask> self) {
    CaptureState& st = *self->state_;
    if (auto burst = st.lag_warning.take_pending()) st.warn_lag(*burst);
    if (st.aborted) {
        self->finish();
        co_return;  // what is in the batch is lost
    }
    auto batch = std::exchange(st.batch, {});
    auto store = st.store;
    const auto batch_end = st.batch_end;
    const Uuid id = st.id;
    self->finish();
    if (!batch.empty() && store) {
        try {
            co_await store->append_now(std::move(batch), batch_end, "failed to flush output to db on exit");
        } catch (const std::exception& e) {
            log::warn(log_target::session, "failed to flush output to db on exit",
                      {{"session_id", id.to_string()}, {"error", e.what()}});
        }
    }
}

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

void append_history_lines(CapturedLines& history, const std::vector<HistoryLine>& lines) {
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

void LineHistory::append(const std::vector<HistoryLine>& lines, std::uint64_t seq) {
    std::lock_guard lock(mutex_);
    append_history_lines(held_, lines);
    held_.last_seq = seq;
}

CaptureTask::CaptureTask(asio::any_io_executor executor)
    : executor_(awaitable_group::runs_in_order(executor) ? executor : asio::make_strand(executor)) {}

CaptureTask::~CaptureTask() = default;

std::shared_ptr<CaptureTask> CaptureTask::start(asio::any_io_executor executor, Uuid session_id,
                                                BroadcastReceiver<OutputChunk> receiver,
                                                std::shared_ptr<LineHistory> history, std::shared_ptr<db::Database> db,
                                                std::chrono::steady_clock::duration tick,
                                                std::shared_ptr<OutputPacer::Reader> pace,
                                                std::shared_ptr<SharedWake> wake) {
    auto task = std::shared_ptr<CaptureTask>(new CaptureTask(std::move(executor)));
    std::shared_ptr<OutputStore> store;
    if (db) {
        store = std::make_shared<OutputStore>(std::move(db), session_id);
        history->set_store(store);
    }
    task->state_ = std::make_unique<CaptureState>(task->executor_, session_id, std::move(receiver), std::move(history),
                                                  std::move(store), tick, std::move(pace), std::move(wake));
    // A program that waits for the capture wakes it at once: a wake-up held back to save one (by
    // the loop that types into the terminal) would otherwise keep the program waiting with it.
    if (const auto& paced = task->state_->pace)
        paced->on_held([weak = std::weak_ptr<SharedWake>(task->state_->wake)] {
            if (auto wake = weak.lock()) wake->signal();
        });
    task->spawn();
    return task;
}

// Never cancelled: the run looks at `aborted` on every turn instead; nothing it waits for (a
// yield, the store's drain) takes a cancellation. Each run's slot is its own entry's, kept until
// that run's coroutine has ended, so a run that ends in the step that started it never clears
// the next run's.
void CaptureTask::spawn() {
    state_->running = true;
    runs_.spawn(executor_, run(shared_from_this()), TaskScope::Work::request);
}

void CaptureTask::wait_for_output() { SharedWake::wait(state_->wake, shared_from_this()); }

void CaptureTask::woken() {
    if (!state_->ended) spawn();
}

void CaptureTask::finish() {
    state_->running = false;
    state_->ended = true;
    state_->rx.reset();
    state_->timer.cancel();
    state_->wake->cancel(this);
}

void CaptureTask::abort() {
    asio::post(executor_, [self = shared_from_this()] {
        // A run under way ends at its next turn; between runs the pending receive is cancelled.
        self->state_->aborted = true;
        if (!self->state_->running && !self->state_->ended) self->finish();
    });
}

}  // namespace velk::sessions
