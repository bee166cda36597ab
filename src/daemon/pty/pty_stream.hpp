#pragma once
// The master end of one pseudo-terminal on an event loop, as a terminal multiplexer serves every
// pane from one loop: output is read when the terminal has some and handed over in bursts, input
// that the terminal could not take at once is written when it can, and the program's end, seen
// by the process's exit watcher, is handed to the loop. Nothing here has a thread of its own;
// every step runs on the loop (a loop of one thread runs them in order as it is; any other gets a
// strand), and between steps a terminal costs a few hundred bytes and its master descriptor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/pty/input_queue.hpp"
#include "daemon/pty/pty_sinks.hpp"
#include "platform/child_process.hpp"
#include "platform/pty.hpp"
#include "term/utf8_holdback.hpp"

namespace velk::pty {

class PtyStream : public std::enable_shared_from_this<PtyStream> {
public:
    struct Sinks {
        PtyOutputSink one;
        PtyOutputBatchSink batch;
        PtyOutputRoom room;
    };

    // Takes the master (made non-blocking here) and the program on it. Throws std::system_error.
    static std::shared_ptr<PtyStream> start(boost::asio::any_io_executor executor, platform::PtyMaster master,
                                            std::unique_ptr<platform::ChildProcess> child, std::string command,
                                            Sinks sinks);
    ~PtyStream();
    PtyStream(const PtyStream&) = delete;
    PtyStream& operator=(const PtyStream&) = delete;

    // Terminals alive in the process, each holding one descriptor.
    static std::size_t open_terminals();

    const platform::PtyMaster& master() const { return master_; }
    const std::shared_ptr<InputQueue>& input() const { return input_; }

    // Starts watching the program's end: `on_exit` runs on the loop once it has ended and what it
    // wrote has been handed over (or, while a descendant keeps the terminal open, a short bound
    // later). Called once.
    void watch_exit(PtyExitSink on_exit);
    // Its handle is gone: input is refused from now on. Output is still read to its end.
    void handle_dropped();
    // The one place that decides which loop serves the terminal (reads its output, writes the
    // input it could not take at once, watches its end): `loop` does from now on, so that the
    // loop that types into it reads the echo in the same turn, with no other loop woken for it.
    // Callable from any thread, it never waits; the move is made later, on the loop the
    // terminal leaves, and not at all while it waits for receivers, for room to write or for its
    // end (it stays; the next call asks again). What a caller may rely on, moved or not:
    // - input keeps its push order: the input queue orders it, and a terminal whose queue
    //   waits for room does not move;
    // - output is read on one loop at a time, in order, none lost or repeated: what the old
    //   loop still delivers for the terminal is stale and dropped (the move count), and output
    //   that came during the move is read on the new loop at once;
    // - not that the terminal is on `loop` when the call returns, nor that it stays there.
    // A terminal that floods goes back to the loop it started on, and follows no typist until
    // its flood has been over a moment: a typist's loop carries keystrokes and their echoes, and
    // each read of a flood can hold its thread (the kernel's line discipline makes it wait).
    void follow(const boost::asio::any_io_executor& loop);

private:
    struct Private {};

public:
    PtyStream(Private, boost::asio::any_io_executor executor, platform::PtyMaster master,
              std::unique_ptr<platform::ChildProcess> child, std::string command, Sinks sinks);

private:
    boost::asio::any_io_executor current_executor() const;
    // Runs `step` on the terminal's loop, wherever it is by then.
    void post_to_loop(std::function<void()> step);
    bool serves_on(const boost::asio::any_io_executor& loop) const;
    // On the terminal's loop: it is in the middle of a wait that is the loop's own, or has ended.
    bool held_in_place() const { return output_ended_ || child_ended_ || waiting_room_ || writing_; }
    // follow's move, on the loop it leaves.
    void move_to(const boost::asio::any_io_executor& loop);
    // After a burst of `bytes` (`small_first`: it began with an echo's read): whether it has
    // flooded long enough to leave a typist's loop for its own.
    bool leaves_for_home(bool small_first, std::size_t bytes);
    // Whether it has flooded lately (a typist's loop is not taken for it).
    bool flooded_lately() const;
    // True for a completion of the descriptor or timers of the loop the terminal has left.
    bool stale(std::uint64_t moves) const { return moves != moves_.load(std::memory_order_relaxed); }

    void wait_readable();
    void on_readable(const boost::system::error_code& ec);
    // True when the receivers can take a burst; else waits for them (with a time limit).
    bool output_has_room();
    void on_room();
    void read_burst();
    void end_output(bool error, int err);
    void wait_writable();
    void on_writable(const boost::system::error_code& ec);
    void on_child_ended(std::optional<std::int32_t> code);
    void report_exit();
    // Stops reading and writing a terminal whose output has not ended, so that nothing the loop
    // holds keeps it (its master) open.
    void let_go();

    // Changed only on the loop it leaves, before anything is posted to the new one, under one of a
    // few locks all terminals share (one of its own took the object past a 448-byte class). The
    // loop itself when it runs one step at a time, else a strand of it: a strand's state and the
    // executors that hold it were some 700 bytes of every idle terminal.
    std::mutex& executor_mutex() const;
    boost::asio::any_io_executor executor_;
    std::atomic<const void*> context_;  // executor_'s execution context, for a look without the lock
    std::atomic<std::uint64_t> moves_{0};
    platform::PtyMaster master_;
    std::optional<boost::asio::posix::stream_descriptor> terminal_;
    // The loop it started on, where it floods (see follow).
    const boost::asio::any_io_executor home_;
    // Bursts in a row that were a flood's, and when the last one was read.
    std::uint32_t flood_bursts_ = 0;
    std::chrono::steady_clock::time_point flooded_at_{};
    std::unique_ptr<platform::ChildProcess> child_;
    const std::string command_;
    Sinks sinks_;
    std::shared_ptr<InputQueue> input_;
    term::Utf8HoldBack holdback_;
    std::uint64_t chunks_ = 0;
    // How long the reader waits for receivers with room, and, once the program has ended, for
    // the end of its output. Made on first use, apart: an idle terminal waits for neither.
    boost::asio::steady_timer& room_timer();
    boost::asio::steady_timer& end_timer();
    std::unique_ptr<boost::asio::steady_timer> room_timer_;
    std::unique_ptr<boost::asio::steady_timer> end_timer_;
    PtyExitSink on_exit_;
    std::optional<std::int32_t> exit_code_;
    bool waiting_room_ = false;
    bool room_overdue_ = false;
    bool room_step_armed_ = false;
    std::uint64_t room_wait_ = 0;  // which wait a step's timer belongs to
    std::function<void()> room_wake_;
    bool writing_ = false;
    bool output_ended_ = false;
    bool child_ended_ = false;
    bool exit_reported_ = false;
};

}  // namespace velk::pty
