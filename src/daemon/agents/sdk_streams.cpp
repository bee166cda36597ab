#include "daemon/agents/sdk_streams.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <shared_mutex>

#include "daemon/agents/agent_json.hpp"
#include "daemon/agents/conversation_usage.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/one_shot.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/task_scope.hpp"
#include "daemon/sessions/output_stream.hpp"
#include "daemon/sessions/session.hpp"
#include "wire/json/writer.hpp"

namespace velk::agents {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadBuffer = 8192;
// How long the end of an agent waits at most, once the process is gone, for the rest of its output:
// a capture that stays stuck, or something the agent started that holds a pipe and never stops
// writing into it.
constexpr std::chrono::milliseconds kDrainLimit{30000};

bool is_space_only(std::string_view text) {
    // Unicode white space: ASCII blanks, NEL, NBSP and the U+2000 block cover what agents print.
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
            ++i;
            continue;
        }
        std::string_view rest = text.substr(i);
        static constexpr std::string_view kWide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
                                                     "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
                                                     "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                     "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                                     "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
        bool matched = false;
        for (auto w : kWide) {
            if (rest.starts_with(w)) {
                i += w.size();
                matched = true;
                break;
            }
        }
        if (!matched) return false;
    }
    return true;
}

// Holds the agent back (its pipe fills, its writes wait) while a lossless reader of its output,
// a chat's transcript capture, is a broadcast's capacity behind. The reader polls on a timer of
// its own, so no thread and no other session waits with it.
asio::awaitable<void> wait_for_capture(Lasting<const sessions::SessionOutput> output, std::size_t lines,
                                       Lasting<asio::steady_timer> timer, const OpenStreams* open) {
    constexpr std::chrono::milliseconds kLongestPause{20};
    std::chrono::milliseconds pause{1};
    while (lines > 0 && !output->capture_has_room(lines) && !(open && open->ending())) {
        timer->expires_after(pause);
        co_await timer->async_wait(asio::use_awaitable);
        pause = std::min(pause * 2, kLongestPause);
    }
}

using LineHandler = void (*)(const StreamCells&, std::string_view);

void publish_stdout(const StreamCells& cells, std::string_view line) {
    absorb_stdout_line(cells, line);
    cells.output->publish(std::string(line));
}

void publish_stderr(const StreamCells& cells, std::string_view line) {
    cells.output->publish(absorb_stderr_line(cells, line));
}

asio::awaitable<void> read_lines(platform::UniqueFd fd, StreamCells cells, LineHandler handle,
                                 std::shared_ptr<OpenStreams> open, int index) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor stream(executor, fd.release());
    // Declared after the stream, so the reader is ended before its descriptor is closed.
    struct Ended {
        std::shared_ptr<OpenStreams> open;
        int index;
        ~Ended() {
            if (open) open->reader_ended(index);
        }
    } ended{std::move(open), index};
    OpenStreams* const streams = ended.open.get();
    if (streams) streams->reader_started(index, stream);
    asio::steady_timer timer(executor);
    std::string pending;
    char buf[kReadBuffer];
    // Every read is the reader's own: the I/O library only says when the pipe has something.
    // Its reads could take the agent's last line from the pipe a moment before the reader
    // handles it, and the pipe would look drained to the end's check meanwhile.
    boost::system::error_code nb;
    stream.non_blocking(true, nb);
    if (nb) co_return;
    while (!(streams && streams->ending())) {
        const ssize_t n = ::read(stream.native_handle(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (streams) streams->reading(index);
            auto [ec] = co_await stream.async_wait(asio::posix::descriptor_base::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
            if (streams) streams->read_done(index);
            if (ec) break;
            continue;
        }
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        co_await wait_for_capture(*cells.output, static_cast<std::size_t>(std::count(buf, buf + n, '\n')), timer,
                                  streams);
        std::size_t start = 0;
        for (;;) {
            auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            std::size_t end = nl;
            if (end > start && pending[end - 1] == '\r') --end;
            std::string_view line(pending.data() + start, end - start);
            if (!valid_utf8(line)) co_return;
            handle(cells, line);
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && valid_utf8(pending)) handle(cells, pending);
}

// Told by the exit watcher's thread: the agent's exit code, and whether the daemon asked for the
// end, once it has ended.
struct ProcessEnd {
    std::optional<std::int32_t> code;
    bool stopped = false;
    OneShot ended;
};

// Once the agent has ended and its readers are through, its end is reported.
asio::awaitable<void> report_end(std::shared_ptr<ProcessEnd> end, std::string program,
                                 std::shared_ptr<sessions::CompletionSlot> completion,
                                 std::shared_ptr<OpenStreams> open) {
    co_await end->ended.wait();
    const auto code = end->code;
    const bool stopped = end->stopped;
    OpenStreams& streams = *open;
    const bool drained = co_await streams.drain(kDrainLimit);
    if (!drained) {
        log::debug(log_target::session_sdk_backend, "SDK process ended while its output streams stay open",
                   {{"claude_bin", program}});
    }
    if (completion) completion->complete(code);
    if (stopped) {
        log::info(log_target::session_sdk_backend, "SDK process ended as asked",
                  {{"exit_code", code ? std::to_string(*code) : std::string("none")}, {"claude_bin", program}});
    } else if (!code) {
        log::warn(log_target::session_sdk_backend, "SDK process terminated without exit code (signal?)",
                  {{"claude_bin", program}});
    } else if (*code == 0) {
        log::info(log_target::session_sdk_backend, "SDK process exited normally", {{"exit_code", 0}});
    } else {
        log::warn(log_target::session_sdk_backend, "SDK process exited with non-zero code",
                  {{"exit_code", *code}, {"claude_bin", program}});
    }
}

}  // namespace

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len = 0;
        std::uint32_t cp = 0;
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (int k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

void absorb_stdout_line(const StreamCells& cells, std::string_view line) {
    auto value = parse_json_line(line);
    if (!value) return;
    if (cells.pending) parse_control_request(*cells.pending, *value);
    if (cells.resume_cell) {
        if (is_missing_conversation(line)) {
            cells.resume_cell->replace(std::nullopt);
        } else if (auto id = extract_provider_session_id(cells.provider, *value)) {
            cells.resume_cell->replace(std::move(*id));
        }
    }
    if (cells.usage) extract_token_usage(*cells.usage, cells.provider, *value);
}

std::string absorb_stderr_line(const StreamCells& cells, std::string_view line) {
    const bool missing = is_missing_conversation(line);
    if (missing && cells.resume_cell) cells.resume_cell->replace(std::nullopt);
    if (!is_space_only(line) && cells.last_error) cells.last_error->set(std::string(line));
    std::string frame = missing ? R"({"type":"velk_resume_reset","data":)" : R"({"type":"stderr","data":)";
    json::write_string(frame, line);
    frame += '}';
    return frame;
}

OpenStreams::OpenStreams(asio::any_io_executor executor, int readers)
    : strand_(asio::make_strand(std::move(executor))), wake_(strand_), readers_(static_cast<std::size_t>(readers)) {}

void OpenStreams::reader_started(int index, asio::posix::stream_descriptor& stream) {
    readers_.at(static_cast<std::size_t>(index)).stream = &stream;
}

void OpenStreams::reading(int index) {
    readers_.at(static_cast<std::size_t>(index)).waiting = true;
    if (process_ended_) changed();
}

void OpenStreams::read_done(int index) { readers_.at(static_cast<std::size_t>(index)).waiting = false; }

void OpenStreams::reader_ended(int index) {
    auto& r = readers_.at(static_cast<std::size_t>(index));
    r = Reader{nullptr, false, true, true};
    changed();
}

void OpenStreams::changed() {
    if (waiting_) wake_.cancel();
}

asio::awaitable<void> OpenStreams::wait_for_change(std::chrono::steady_clock::time_point until) {
    wake_.expires_at(until);
    waiting_ = true;
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
}

bool OpenStreams::all_done() {
    bool all = true;
    for (auto& r : readers_) {
        if (!r.done && r.waiting && r.stream) {
            // Waiting for more with the pipe empty while a writer still holds it: only what the
            // agent started can write now. Once no writer holds it, the reader is about to see
            // its end (and publish an unfinished last line).
            const int fd = r.stream->native_handle();
            pollfd p{fd, POLLIN, 0};
            int left = 0;
            r.done = ::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR)) && ::ioctl(fd, FIONREAD, &left) == 0 &&
                     left == 0;
        }
        all = all && r.done;
    }
    return all;
}

bool OpenStreams::all_ended() const {
    return std::all_of(readers_.begin(), readers_.end(), [](const Reader& r) { return r.ended; });
}

asio::awaitable<bool> OpenStreams::drain(std::chrono::milliseconds limit) {
    process_ended_ = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool drained = true;
    while (!all_done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            drained = false;
            break;
        }
        co_await wait_for_change(deadline);
    }
    // What reads on now is what the agent left behind: its readers end with it.
    ending_ = true;
    for (auto& r : readers_) {
        if (r.stream) r.stream->cancel();
    }
    while (!all_ended()) {
        co_await wait_for_change(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
    co_return drained;
}

// The readers run to the end of their streams, which the agent's end brings, or to the close of
// `tasks` at the daemon's stop: the agent is killed only after that stop's join, which readers let
// finish held to its limit.
void start_stdout_reader(platform::UniqueFd fd, StreamCells cells, std::shared_ptr<OpenStreams> open,
                         TaskScope& tasks) {
    auto strand = open->strand();
    tasks.spawn(strand, read_lines(std::move(fd), std::move(cells), &publish_stdout, std::move(open), 0));
}

void start_stderr_reader(platform::UniqueFd fd, StreamCells cells, std::shared_ptr<OpenStreams> open,
                         TaskScope& tasks) {
    auto strand = open->strand();
    tasks.spawn(strand, read_lines(std::move(fd), std::move(cells), &publish_stderr, std::move(open), 1));
}

void start_exit_watcher(std::unique_ptr<platform::ChildProcess> process, std::string program,
                        std::shared_ptr<std::atomic<bool>> exited, std::shared_ptr<std::atomic<bool>> stopped,
                        std::shared_ptr<sessions::CompletionSlot> completion, std::shared_ptr<OpenStreams> open,
                        TaskScope& tasks) {
    auto end = std::make_shared<ProcessEnd>();
    auto strand = open->strand();
    tasks.spawn(strand, report_end(end, std::move(program), std::move(completion), std::move(open)));
    // Reaped by the process's one exit watcher; the killer keeps the child's state.
    process->watch_exit([exited = std::move(exited), stopped = std::move(stopped),
                         end = std::move(end)](std::optional<std::int32_t> code) mutable {
        exited->store(true);
        // The watcher's thread may see the end after the runtime is gone: then nothing is left
        // to report to, and waking the report would reach the runtime's freed services.
        std::shared_lock lock(blocking_results_gate());
        if (blocking_results_closed()) {
            keep_for_the_process(std::move(end));
            return;
        }
        end->code = code;
        end->stopped = stopped->load();
        end->ended.fire();
    });
}

}  // namespace velk::agents
