#include "daemon/pty/pty_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <system_error>
#include <utility>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/pty/pty_log.hpp"

namespace velk::pty {

namespace asio = boost::asio;
using pty_log::Level;

namespace {

// One read takes what a fast program has written since the last, not a page of it.
constexpr std::size_t kReadSize = kMaxJoinedOutputBytes;
// At most this many reads are handed over together, so a flood still moves in steady steps and
// the other terminals of the loop get their turn.
constexpr std::size_t kBurstReads = 16;
// A read this large is a flood's (a keystroke's echo is a few bytes).
constexpr std::size_t kFloodRead = 1024;
// A burst of this much (a read takes at most a page of what the line discipline holds) is a
// flood's, and so many of them in a row take the terminal off a typist's loop: a screen that a
// keystroke redraws stays, a program that prints megabytes goes. It follows a typist again once
// it has not flooded for a moment.
constexpr std::size_t kFloodBurstBytes = 16 * 1024;
constexpr std::uint32_t kFloodBurstsToLeave = 4;
constexpr std::chrono::milliseconds kFloodOver{500};
// How long the reader waits for receivers without room before it tells them it is overdue, and
// again after each such step while it still waits: the receivers decide, by how long the wait
// has lasted, whether they stop waiting for the capture (its pacing once it does not move, its
// room only after far longer).
constexpr std::chrono::milliseconds kRoomWaitStep{100};
// A program's exit is reported once the reader has passed on everything it wrote, so whoever
// reads the output at the exit sees all of it; a descendant that keeps the terminal open delays
// the report by this bound only.
constexpr std::chrono::seconds kOutputEndWait{2};

// One read buffer per loop thread, not one per terminal: an idle terminal holds none.
char* read_buffer() {
    thread_local std::unique_ptr<char[]> buffer(new char[kReadSize]);
    return buffer.get();
}

std::string error_text(int err) { return std::system_category().message(err); }

std::atomic<std::size_t> g_open_terminals{0};

template <typename Executor>
const asio::execution_context& context_of(const Executor& executor) {
    return asio::query(executor, asio::execution::context);
}

// Steps of one terminal never run at once.
asio::any_io_executor in_order(const asio::any_io_executor& loop) {
    if (awaitable_group::runs_in_order(loop)) return loop;
    return asio::make_strand(loop);
}

}  // namespace

std::size_t PtyStream::open_terminals() { return g_open_terminals.load(); }

std::shared_ptr<PtyStream> PtyStream::start(asio::any_io_executor executor, platform::PtyMaster master,
                                            std::unique_ptr<platform::ChildProcess> child, std::string command,
                                            Sinks sinks) {
    const int fd = master.fd();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "O_NONBLOCK");
    }
    auto stream = std::make_shared<PtyStream>(Private{}, std::move(executor), std::move(master), std::move(child),
                                              std::move(command), std::move(sinks));
    stream->input_ = std::make_shared<InputQueue>(fd, [weak = std::weak_ptr<PtyStream>(stream)] {
        if (auto s = weak.lock()) s->post_to_loop([s] { s->wait_writable(); });
    });
    stream->post_to_loop([stream] { stream->wait_readable(); });
    return stream;
}

PtyStream::PtyStream(Private, asio::any_io_executor executor, platform::PtyMaster master,
                     std::unique_ptr<platform::ChildProcess> child, std::string command, Sinks sinks)
    : executor_(in_order(executor)),
      context_(&context_of(executor_)),
      master_(std::move(master)),
      home_(executor_),
      child_(std::move(child)),
      command_(std::move(command)),
      sinks_(std::move(sinks)) {
    terminal_.emplace(executor_);
    terminal_->assign(master_.fd());
    ++g_open_terminals;
}

PtyStream::~PtyStream() {
    --g_open_terminals;
    // The master's descriptor belongs to the master: the loop only lets go of it.
    if (terminal_ && terminal_->is_open()) terminal_->release();
}

std::mutex& PtyStream::executor_mutex() const {
    // Held only to copy or replace an executor: terminals that share one rarely meet on it.
    static std::mutex locks[64];
    return locks[(reinterpret_cast<std::uintptr_t>(this) / alignof(PtyStream)) % std::size(locks)];
}

asio::any_io_executor PtyStream::current_executor() const {
    std::lock_guard lock(executor_mutex());
    return executor_;
}

asio::steady_timer& PtyStream::room_timer() {
    if (!room_timer_) room_timer_ = std::make_unique<asio::steady_timer>(executor_);
    return *room_timer_;
}

asio::steady_timer& PtyStream::end_timer() {
    if (!end_timer_) end_timer_ = std::make_unique<asio::steady_timer>(executor_);
    return *end_timer_;
}

void PtyStream::post_to_loop(std::function<void()> step) {
    const asio::any_io_executor executor = current_executor();
    asio::post(executor, [self = shared_from_this(), executor, step = std::move(step)]() mutable {
        // Posted just before the terminal moved: it runs where the terminal is now.
        if (self->current_executor() != executor) {
            self->post_to_loop(std::move(step));
            return;
        }
        step();
    });
}

bool PtyStream::serves_on(const asio::any_io_executor& loop) const {
    return &context_of(loop) == context_.load(std::memory_order_relaxed);
}

void PtyStream::follow(const asio::any_io_executor& loop) {
    if (serves_on(loop)) return;
    post_to_loop([self = shared_from_this(), loop] {
        // Asked again where the terminal is: another keystroke may have moved it meanwhile.
        if (!self->serves_on(loop) && !self->held_in_place() && !self->flooded_lately()) self->move_to(loop);
    });
}

void PtyStream::move_to(const asio::any_io_executor& loop) {
    const asio::any_io_executor from = executor_;
    const asio::any_io_executor to = in_order(loop);
    boost::system::error_code ec;
    // What the old loop still delivers for the terminal is stale from here on.
    moves_.fetch_add(1);
    terminal_->cancel(ec);
    terminal_->release();
    terminal_.emplace(to);
    terminal_->assign(master_.fd(), ec);
    if (ec) {
        // The new loop could not watch it: the terminal stays where it was.
        terminal_.emplace(from);
        terminal_->assign(master_.fd(), ec);
        if (ec) {
            end_output(true, ec.value());
            return;
        }
        post_to_loop([self = shared_from_this()] { self->on_readable({}); });
        return;
    }
    // Neither timer waits (the terminal does not move while one does): each is made again there
    // when it is next needed.
    room_timer_.reset();
    end_timer_.reset();
    {
        std::lock_guard lock(executor_mutex());
        executor_ = to;
        context_.store(&context_of(to));
    }
    // Output that came while it moved is read there at once: its readiness was reported to the old loop.
    asio::post(to, [self = shared_from_this(), moves = moves_.load()] {
        if (!self->stale(moves)) self->on_readable({});
    });
}

bool PtyStream::leaves_for_home(bool small_first, std::size_t bytes) {
    if (small_first || bytes < kFloodBurstBytes) {
        flood_bursts_ = 0;
        return false;
    }
    if (++flood_bursts_ < kFloodBurstsToLeave) return false;
    flooded_at_ = std::chrono::steady_clock::now();
    return !serves_on(home_) && !held_in_place();
}

bool PtyStream::flooded_lately() const {
    return flooded_at_ != std::chrono::steady_clock::time_point{} &&
           std::chrono::steady_clock::now() - flooded_at_ < kFloodOver;
}

void PtyStream::handle_dropped() {
    if (!input_->closed()) pty_log::emit(Level::debug, "PTY writer exiting", {{"command", command_}});
    input_->close();
}

// --- output

void PtyStream::wait_readable() {
    if (output_ended_) return;
    terminal_->async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this(), moves = moves_.load()](const boost::system::error_code& ec) {
                              if (!self->stale(moves)) self->on_readable(ec);
                          });
}

void PtyStream::on_readable(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted || output_ended_) return;
    if (ec) {
        end_output(true, ec.value());
        return;
    }
    if (output_has_room()) read_burst();
}

bool PtyStream::output_has_room() {
    if (!sinks_.room) return true;
    // Made once: asked before every burst, it is kept only when there is no room.
    if (!room_wake_)
        room_wake_ = [weak = weak_from_this()] {
            if (auto s = weak.lock()) s->post_to_loop([s] { s->on_room(); });
        };
    // Overdue once a step, for the ask the step's timer makes: a receiver's wake-up in between
    // is no step, or a reader that moved a moment before it would count as not moving.
    const bool overdue = std::exchange(room_overdue_, false);
    if (sinks_.room(kBurstReads, room_wake_, overdue)) {
        if (waiting_room_) room_timer().cancel();
        waiting_room_ = room_step_armed_ = false;
        ++room_wait_;
        return true;
    }
    waiting_room_ = true;
    if (!room_step_armed_) {
        room_step_armed_ = true;
        room_timer().expires_after(kRoomWaitStep);
        room_timer().async_wait(
            [self = shared_from_this(), moves = moves_.load(), wait = room_wait_](const boost::system::error_code& ec) {
                if (ec || self->stale(moves) || !self->waiting_room_ || self->room_wait_ != wait) return;
                self->room_step_armed_ = false;
                self->room_overdue_ = true;
                self->on_room();
            });
    }
    return false;
}

void PtyStream::on_room() {
    if (!waiting_room_ || output_ended_) return;
    if (output_has_room()) read_burst();
}

void PtyStream::read_burst() {
    char* buffer = read_buffer();
    // With a burst sink the reads are joined as they come, into chunks of up to
    // kMaxJoinedOutputBytes: each byte is copied once, from the read into its chunk.
    const bool joined = static_cast<bool>(sinks_.batch);
    std::vector<std::string> chunks;
    std::string text;
    auto hand_over = [&] {
        if (text.empty()) return;
        if (joined) {
            // A chunk the burst did not fill gives back the room it was given.
            if (text.capacity() > 2 * text.size() + 64) text.shrink_to_fit();
            chunks.push_back(std::move(text));
        } else {
            try {
                sinks_.one(std::move(text));
            } catch (const std::exception& e) {
                pty_log::emit(Level::warn, "PTY output sink failed", {{"error", e.what()}});
            }
        }
        text = std::string();
    };
    auto hand_over_chunks = [&] {
        if (chunks.empty()) return;
        try {
            sinks_.batch(chunks);
        } catch (const std::exception& e) {
            pty_log::emit(Level::warn, "PTY output sink failed", {{"error", e.what()}});
        }
        chunks.clear();
    };
    std::optional<int> end_error;
    bool ended = false;
    bool small_first = false;
    std::size_t burst_bytes = 0;
    for (std::size_t reads = 0; reads < kBurstReads;) {
        ssize_t n = ::read(master_.fd(), buffer, kReadSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        // EIO is how Linux says every slave descriptor is closed: the end of output.
        if (n < 0 && errno != EIO) end_error = errno;
        if (n <= 0) {
            ended = true;
            break;
        }
        ++reads;
        ++chunks_;
        const auto size = static_cast<std::size_t>(n);
        burst_bytes += size;
        if (joined && !text.empty() && text.size() + size > kMaxJoinedOutputBytes) hand_over();
        // A flood's read is followed by more: its chunk gets the whole room at once.
        if (joined && text.empty() && size >= kFloodRead) text.reserve(kMaxJoinedOutputBytes);
        const auto before = text.size();
        holdback_.feed_append(std::string_view(buffer, size), text);
        const auto added = text.size() - before;
        if (added == 0) continue;
        if (pty_log::enabled(Level::trace)) {
            bool partial = holdback_.held() > 0;
            pty_log::emit(Level::trace,
                          partial ? "PTY output chunk forwarded (partial UTF-8)" : "PTY output chunk forwarded",
                          {{"command", command_},
                           {"chunk", std::to_string(chunks_)},
                           {"byte_count", std::to_string(partial ? added : size)}});
        }
        // Replacement characters may take a chunk a little past the size: it ends there.
        if (!joined || text.size() >= kMaxJoinedOutputBytes) hand_over();
        // A burst that starts small is a keystroke's echo or a prompt: it goes out at once, and
        // the terminal is not read again until it is ready again. The wait re-arms the
        // descriptor, which reports at once what came meanwhile; the read that would find it
        // empty, on the echo's way to the client, is not made.
        if (joined && reads == 1 && size < kFloodRead) {
            hand_over();
            hand_over_chunks();
            small_first = true;
            break;
        }
    }
    if (ended && !end_error) {
        pty_log::emit(Level::debug, "PTY reader got EOF (0 bytes), exiting",
                      {{"command", command_}, {"total_chunks", std::to_string(chunks_)}});
        std::string rest;
        holdback_.finish(rest);
        text += rest;
    }
    hand_over();
    hand_over_chunks();
    if (ended) {
        end_output(end_error.has_value(), end_error.value_or(0));
    } else if (leaves_for_home(small_first, burst_bytes)) {
        // Where it was it would be read again at once: it is read there (see move_to).
        move_to(home_);
    } else if (small_first) {
        // Re-armed after what the loop has queued for the echo (its send), not before it.
        asio::post(executor_, [self = shared_from_this(), moves = moves_.load()] {
            if (!self->stale(moves)) self->wait_readable();
        });
    } else {
        wait_readable();
    }
}

void PtyStream::end_output(bool error, int err) {
    if (error) {
        pty_log::emit(Level::debug, "PTY reader error, exiting",
                      {{"command", command_}, {"total_chunks", std::to_string(chunks_)}, {"error", error_text(err)}});
        holdback_.discard();
    }
    pty_log::emit(Level::debug, "PTY reader exiting", {{"command", command_}});
    output_ended_ = true;
    // Nothing reads the terminal any more (its last slave end is closed): input to it is refused.
    input_->close();
    if (waiting_room_) room_timer().cancel();
    waiting_room_ = room_step_armed_ = false;
    ++room_wait_;
    // What the sinks hold (the session's output) is released with the end of output.
    sinks_ = Sinks{};
    if (child_ended_) report_exit();
}

// --- input

void PtyStream::wait_writable() {
    if (writing_ || input_->closed()) return;
    writing_ = true;
    terminal_->async_wait(asio::posix::stream_descriptor::wait_write,
                          [self = shared_from_this(), moves = moves_.load()](const boost::system::error_code& ec) {
                              if (!self->stale(moves)) self->on_writable(ec);
                          });
}

void PtyStream::on_writable(const boost::system::error_code& ec) {
    writing_ = false;
    if (ec == asio::error::operation_aborted) return;
    int err = 0;
    switch (input_->write_waiting(err)) {
        case InputQueue::Written::all: break;
        case InputQueue::Written::blocked: wait_writable(); break;
        case InputQueue::Written::failed:
            pty_log::emit(Level::warn, "PTY writer: write failed, exiting",
                          {{"command", command_}, {"error", error_text(err)}});
            break;
    }
}

// --- the program's end

void PtyStream::watch_exit(PtyExitSink on_exit) {
    post_to_loop([self = shared_from_this(), on_exit = std::move(on_exit)]() mutable {
        self->on_exit_ = std::move(on_exit);
        if (!self->child_) {
            self->on_child_ended(std::nullopt);
            return;
        }
        // Called on the watcher's thread once the program is reaped; the child handle stays
        // (its killer's state lives on in the session's handle).
        self->child_->watch_exit([self](std::optional<std::int32_t> code) {
            self->post_to_loop([self, code] { self->on_child_ended(code); });
        });
    });
}

void PtyStream::on_child_ended(std::optional<std::int32_t> code) {
    exit_code_ = code;
    child_ended_ = true;
    if (output_ended_) {
        report_exit();
        return;
    }
    end_timer().expires_after(kOutputEndWait);
    end_timer().async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e) self->report_exit();
    });
}

void PtyStream::report_exit() {
    if (exit_reported_ || !on_exit_) return;
    exit_reported_ = true;
    if (end_timer_) end_timer_->cancel();
    auto on_exit = std::exchange(on_exit_, nullptr);
    try {
        on_exit(exit_code_);
    } catch (const std::exception& e) {
        pty_log::emit(Level::warn, "PTY exit sink failed", {{"error", e.what()}});
    }
    // A program the session left behind in a session of its own may hold the terminal for ever:
    // with the session's end nothing waits on it any more, and the master closes with the handle.
    if (!output_ended_) let_go();
}

void PtyStream::let_go() {
    pty_log::emit(Level::debug, "PTY still held after its program ended; letting go of it", {{"command", command_}});
    output_ended_ = true;
    input_->close();
    if (waiting_room_) room_timer().cancel();
    waiting_room_ = room_step_armed_ = false;
    ++room_wait_;
    boost::system::error_code ignored;
    terminal_->cancel(ignored);
    holdback_.discard();
    sinks_ = Sinks{};
}

}  // namespace velk::pty
