#include "daemon/notifications/agent_idle_monitor.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <mutex>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/notifications/agent_idle_text.hpp"
#include "daemon/sessions/agent_working.hpp"
#include "daemon/sessions/session.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "term/term_emu.hpp"
#include "wire/resize_marker.hpp"

namespace velk::notifications {

namespace {

namespace asio = boost::asio;
using Time = IdleClock::time_point;

bool is_uuid_text(std::string_view text) { return Uuid::try_parse(text).has_value(); }

// Driven by callbacks on its executor, not a coroutine: between chunks an idle session's monitor
// holds its state, a wake-up channel and one pending receive, where a coroutine held its frames
// (the loop's, the receive's and, while a deadline was due, the group of receive and timer), some
// two kilobytes of every idle session.
class Monitor : public std::enable_shared_from_this<Monitor>, public SharedWake::Waiter {
public:
    Monitor(std::shared_ptr<const std::vector<Regex>> patterns, Uuid session_id,
            std::weak_ptr<sessions::Session> session_ref, std::string working_dir, AgentIdleChannels channels,
            const asio::any_io_executor& executor, BroadcastReceiver<sessions::OutputChunk> rx,
            std::shared_ptr<SharedWake> wake)
        : patterns_(std::move(patterns)),
          session_id_(session_id),
          session_ref_(std::move(session_ref)),
          working_dir_(std::move(working_dir)),
          ch_(std::move(channels)),
          executor_(awaitable_group::runs_in_order(executor) ? executor : asio::make_strand(executor)),
          rx_(std::move(rx)),
          wake_(wake ? std::move(wake) : std::make_shared<SharedWake>(executor_)) {}

    void start() {
        asio::dispatch(executor_, [self = shared_from_this()] { self->guarded(&Monitor::step); });
    }

private:
    // A step that throws ends the monitor, as it ended the coroutine that ran it: nothing escapes
    // into the loop.
    void guarded(void (Monitor::*fn)()) {
        try {
            (this->*fn)();
        } catch (const std::exception& e) {
            log::warn(log_target::notifications_agent_idle, "agent idle monitor stopped",
                      {{"session_id", session_id_.to_string()}, {"error", e.what()}});
            stop();
        }
    }

    // Takes what the output holds, then waits for more and for the next deadline.
    void step() {
        if (stopped_) return;
        for (;;) {
            auto r = rx_->try_recv();
            if (r.status == RecvStatus::empty) break;
            const auto now = IdleClock::now();
            if (r.status == RecvStatus::closed) return stop();
            if (r.status == RecvStatus::lagged) {
                if (titles_) titles_->carry.clear();
                if (emulator_) emulator_.emplace(cols_, rows_, 0);
                if (output_working_) output_quiet_at_ = now + kOutputQuietDelay;
                continue;
            }
            if (r.status == RecvStatus::ok) on_chunk(*r.value, now);
        }
        arm_deadline();
        SharedWake::wait(wake_, shared_from_this());
        rx_->notify_when_ready(SharedWake::channel(wake_), false);
    }

    void woken() override { guarded(&Monitor::step); }

    // The timer waits for the earliest deadline; one that is already armed is left alone.
    void arm_deadline() {
        const auto due = next_deadline();
        if (due == armed_) return;
        armed_ = due;
        if (!due) {
            if (timer_) timer_->cancel();
            return;
        }
        if (!timer_) timer_ = std::make_unique<asio::steady_timer>(executor_);
        timer_->expires_at(*due);
        timer_->async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (!ec) self->guarded(&Monitor::on_timer);
        });
    }

    void on_timer() {
        if (stopped_) return;
        armed_.reset();
        if (!on_deadlines(IdleClock::now())) return stop();
        arm_deadline();
    }

    // The output closed or the session is gone: nothing pending keeps the monitor.
    void stop() {
        stopped_ = true;
        rx_.reset();
        if (timer_) timer_->cancel();
        wake_->cancel(this);
    }

private:
    std::optional<Time> next_deadline() const {
        std::optional<Time> due;
        for (auto t : {tracker_.idle_due_at(), titles_ ? titles_->due_at : std::nullopt, output_quiet_at_})
            if (t && (!due || *t < *due)) due = t;
        return due;
    }

    void report(AgentIdleTracker::Change change) {
        if (change == AgentIdleTracker::Change::unchanged) return;
        ch_.working_tx.send(
            sessions::AgentWorkingEvent{session_id_, change == AgentIdleTracker::Change::became_working});
    }

    bool screen_shows_working() const {
        auto lines = emulator_->visible_lines();
        return sessions::agent_output_shows_working(lines);
    }

    void on_chunk(const sessions::OutputChunk& chunk, Time now) {
        const std::string& data = chunk.data();
        if (chunk.control) {
            // The daemon's own frames: only a resize notice matters, and it is not screen text.
            if (auto marker = wire::parse_resize_marker(data)) {
                cols_ = marker->cols;
                rows_ = marker->rows;
                if (emulator_) emulator_->resize(cols_, rows_);
            }
            return;
        }
        on_screen(data, now);
        // A title starts with an escape: output without one, and nothing carried, holds none.
        if (titles_ && !titles_->carry.empty()) {
            titles_->carry += data;
            auto extracted = extract_terminal_titles(titles_->carry);
            titles_->carry = std::move(extracted.tail);
            for (const auto& t : extracted.titles) on_title(t, now);
        } else if (data.find('\x1b') != std::string::npos) {
            auto extracted = extract_terminal_titles(data);
            if (!extracted.tail.empty()) own_titles().carry = std::move(extracted.tail);
            for (const auto& t : extracted.titles) on_title(t, now);
        }
        report(tracker_.observe(title_working_ || output_working_, current_title(), now));
    }

    void on_screen(const std::string& data, Time now) {
        if (emulator_) {
            emulator_->feed(data);
            if (screen_shows_working()) {
                output_working_ = true;
                output_quiet_at_.reset();
            } else if (output_working_ && !output_quiet_at_) {
                output_quiet_at_ = now + kOutputQuietDelay;
            }
            return;
        }
        text_buffer_ += data;
        if (looks_like_agent_working(text_buffer_)) {
            term::TermEmu probe(cols_, rows_, 0);
            probe.feed(text_buffer_);
            if (sessions::agent_output_shows_working(probe.visible_lines())) {
                emulator_.emplace(std::move(probe));
                output_working_ = true;
                output_quiet_at_.reset();
                text_buffer_.clear();
            }
        }
        keep_text_tail(text_buffer_);
    }

    void on_title(const std::string& t, Time now) {
        const bool working =
            std::any_of(patterns_->begin(), patterns_->end(), [&](const Regex& p) { return p.search(t); });
        if (working) {
            title_working_ = true;
            report(tracker_.observe(true, current_title(), now));
            if (titles_) {
                titles_->pending.reset();
                titles_->due_at.reset();
            }
            return;
        }
        title_working_ = false;
        const std::string c = clean_terminal_title(t);
        const bool uuid = is_uuid_text(c);
        const bool meaningful = !c.empty() && !uuid && !looks_like_shell_prompt(t);
        if (meaningful) own_titles().current = c;
        report(tracker_.observe(output_working_, uuid ? std::string() : c, now));
        if (meaningful && c != own_titles().last && c != own_titles().pending) {
            own_titles().pending = c;
            own_titles().due_at = now + kTitleDebounce;
        }
    }

    // False when the monitor must end (its session is gone).
    bool on_deadlines(Time now) {
        if (output_quiet_at_ && now >= *output_quiet_at_) {
            output_quiet_at_.reset();
            output_working_ = false;
            emulator_.reset();
            text_buffer_.clear();
            report(tracker_.observe(title_working_, current_title(), now));
        }
        if (auto due = tracker_.idle_due_at(); due && now >= *due) {
            if (auto detail = tracker_.take_pending()) {
                auto session = session_ref_.lock();
                if (!session) return false;
                auto info = session->view().info;
                auto name = info.name ? std::move(info.name) : std::move(info.terminal_title);
                ch_.idle_tx.send(
                    AgentIdleEvent{session_id_, working_dir_, std::move(*detail), std::move(name), std::nullopt});
            }
        }
        if (titles_ && titles_->due_at && now >= *titles_->due_at) {
            titles_->due_at.reset();
            if (titles_->pending) {
                titles_->last = titles_->pending;
                ch_.title_tx.send(sessions::TerminalTitleEvent{session_id_, std::move(*titles_->pending)});
                titles_->pending.reset();
            }
        }
        return true;
    }

    std::shared_ptr<const std::vector<Regex>> patterns_;
    Uuid session_id_;
    std::weak_ptr<sessions::Session> session_ref_;
    std::string working_dir_;
    AgentIdleChannels ch_;
    // Runs one step at a time: the executor itself on a loop of one thread, else a strand of it.
    asio::any_io_executor executor_;
    std::optional<BroadcastReceiver<sessions::OutputChunk>> rx_;
    // Made when a deadline is first due: an idle shell's monitor never waits for one.
    std::unique_ptr<asio::steady_timer> timer_;
    std::shared_ptr<SharedWake> wake_;
    std::optional<Time> armed_;
    bool stopped_ = false;

    std::uint16_t cols_ = 80;
    std::uint16_t rows_ = 24;
    std::optional<term::TermEmu> emulator_;
    std::string text_buffer_;
    bool title_working_ = false;
    bool output_working_ = false;
    std::optional<Time> output_quiet_at_;
    // What the titles the program set leave: made with its first title (or the start of one), so
    // output without titles holds none of it.
    struct Titles {
        std::string carry;  // a title's start, its end still to come
        std::string current;
        std::optional<std::string> pending;
        std::optional<Time> due_at;
        std::optional<std::string> last;
    };
    Titles& own_titles() {
        if (!titles_) titles_ = std::make_unique<Titles>();
        return *titles_;
    }
    const std::string& current_title() const {
        static const std::string none;
        return titles_ ? titles_->current : none;
    }
    std::unique_ptr<Titles> titles_;
    AgentIdleTracker tracker_;
};

// The configured patterns compiled once and shared by every session's monitor (a search leaves
// its pattern as it was); compiled again when the list changes.
std::shared_ptr<const std::vector<Regex>> shared_patterns(const std::vector<AgentDetectionPattern>& agent_detection) {
    static std::mutex mutex;
    static std::vector<AgentDetectionPattern> compiled_for;
    static std::shared_ptr<const std::vector<Regex>> compiled;
    std::lock_guard lock(mutex);
    if (!compiled || compiled_for != agent_detection) {
        auto patterns = std::make_shared<std::vector<Regex>>();
        for (const auto& entry : agent_detection)
            if (auto p = compile_agent_detection_pattern(entry)) patterns->push_back(std::move(*p));
        compiled = std::move(patterns);
        compiled_for = agent_detection;
    }
    return compiled;
}

}  // namespace

std::optional<Regex> compile_agent_detection_pattern(const AgentDetectionPattern& entry) {
    try {
        return Regex(entry.working_title_regex);
    } catch (const std::exception& e) {
        log::warn(log_target::notifications_agent_idle, "invalid agent_detection working_title_regex, skipping",
                  {{"agent", entry.name}, {"regex", entry.working_title_regex}, {"error", e.what()}});
        return std::nullopt;
    }
}

void start_agent_idle_monitor(asio::any_io_executor executor, const std::vector<AgentDetectionPattern>& agent_detection,
                              BroadcastReceiver<sessions::OutputChunk> output_rx, Uuid session_id,
                              std::weak_ptr<sessions::Session> session_ref, std::string working_dir,
                              AgentIdleChannels channels, std::shared_ptr<SharedWake> wake) {
    auto patterns = shared_patterns(agent_detection);
    if (patterns->empty()) return;
    std::make_shared<Monitor>(std::move(patterns), session_id, std::move(session_ref), std::move(working_dir),
                              std::move(channels), executor, std::move(output_rx), std::move(wake))
        ->start();
}

sessions::SpawnWatchStart watch_agent_idle(const sessions::SpawnWatch& watch) {
    auto settings = watch.settings.lock();
    if (!settings || settings->agent_detection().empty()) return {};
    auto rx = std::make_shared<BroadcastReceiver<sessions::OutputChunk>>(watch.output.subscribe_watcher());
    return [settings = watch.settings, weak_news = watch.news, executor = watch.executor, id = watch.session_id,
            dir = watch.working_dir, rx, wake = watch.wake](const std::shared_ptr<sessions::Session>& session) {
        auto now = settings.lock();
        auto news = weak_news.lock();
        if (!now || !news) return;
        start_agent_idle_monitor(executor, now->agent_detection(), std::move(*rx), id, session, dir,
                                 {news->agent_idle, news->terminal_title, news->agent_working}, wake);
    };
}

}  // namespace velk::notifications
