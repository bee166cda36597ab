#pragma once
// The pseudo-terminal backend of one session: the child program on a PTY, its output read as
// UTF-8 chunks, its queued input written and its end reported, all on an event loop (no thread
// of its own). Daemon types stay out: output and exit leave through callbacks.
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/pty/input_queue.hpp"
#include "daemon/pty/pty_env.hpp"
#include "daemon/pty/pty_sinks.hpp"
#include "platform/child_process.hpp"
#include "platform/pty.hpp"

namespace velk::pty {

class PtyStream;

struct PtySpawnRequest {
    std::string command;
    std::vector<std::string> args;
    std::string working_dir;
    EnvMap env;  // the session environment
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
    PtyOutputSink on_output;
    // When set, used instead of `on_output`: output that is already waiting is read first and
    // handed over together, so receivers wake once per burst rather than once per read.
    PtyOutputBatchSink on_output_batch;
    // "NAME=value" entries the environment starts from; the daemon's own when absent.
    std::optional<std::vector<std::string>> inherited_env;
    // The event loop that reads and writes the terminal and watches its program (its steps run
    // on a strand of it).
    boost::asio::any_io_executor executor;
    // When set, asked before each burst of reads (see PtyOutputRoom).
    PtyOutputRoom output_room;
    // The account the program runs as, when another than the daemon's: its terminal is given to
    // it while the program runs (platform::TerminalGrant).
    std::optional<platform::TerminalUser> terminal_user{};
};

// What watches the program's end; handed out once by its handle.
struct PtyExitWatch {
    std::shared_ptr<PtyStream> stream;
    // Given back to root once the program has ended.
    std::shared_ptr<platform::TerminalGrant> terminal;
    explicit operator bool() const { return stream != nullptr; }
};

// Owned by its session; resize, repaint and kill are called with the session held.
class PtyHandle {
public:
    // Blocking: opens the PTY, starts the program and puts the terminal on its event loop.
    // Throws velk::Error ("failed to open PTY", "working directory does not exist on this
    // host: …", "failed to spawn PTY process", …).
    static PtyHandle spawn_pty(PtySpawnRequest request);
    // The same without waiting for the program's exec, which runs meanwhile: it blocks on
    // nothing but the kernel's quick calls, so it may run on an event loop. confirm_started
    // then waits for the exec and throws what spawn_pty would have thrown for it.
    static PtyHandle start_pty(PtySpawnRequest request);
    // Blocking until the program has exec'd (at once after spawn_pty). On failure its program
    // is reaped when it ends and the handle is to be dropped.
    void confirm_started();

    PtyHandle(PtyHandle&&) noexcept = default;
    PtyHandle& operator=(PtyHandle&&) noexcept = default;

    // The session's input queue; pushing fails once the terminal's writer has ended (its
    // terminal hung up, or this handle is gone).
    const InputSender& input_tx() const { return input_tx_; }
    const std::optional<std::string>& reap_id() const { return reap_id_; }
    const std::string& workload_id() const { return workload_id_; }
    std::optional<std::uint32_t> pid() const { return pid_; }

    // Throws "PTY resize failed"; a size that reads back differently is only logged.
    void resize(std::uint16_t rows, std::uint16_t cols) const;
    // Re-applies the current size and signals the foreground program to redraw.
    // Throws "failed to read PTY size" or "failed to request PTY repaint".
    void request_repaint() const;
    platform::PtySize size() const;
    // The terminal moves onto `loop`, the one that types into it (see PtyStream::follow).
    void follow(const boost::asio::any_io_executor& loop) const;

    // For start_pty_exit_watch; empty once taken.
    PtyExitWatch take_exit_watch() { return std::exchange(exit_watch_, PtyExitWatch{}); }

private:
    friend void kill_pty_tree(PtyHandle& handle);
    PtyHandle() = default;
    const platform::PtyMaster& master() const;
    void log_spawn_failure(const std::exception& e) const;

    // Tells the terminal when its handle is gone: from then on it takes no input.
    struct StreamRef {
        std::shared_ptr<PtyStream> stream;
        StreamRef() = default;
        explicit StreamRef(std::shared_ptr<PtyStream> s) : stream(std::move(s)) {}
        StreamRef(StreamRef&&) noexcept = default;
        StreamRef& operator=(StreamRef&& other) noexcept;
        ~StreamRef();
    };

    InputSender input_tx_;
    std::string command_;  // for logs
    std::string working_dir_;
    std::string program_;
    // Until its exec is confirmed.
    std::optional<platform::StartingChild> starting_;
    std::optional<std::string> reap_id_;
    std::string workload_id_;
    std::optional<std::uint32_t> pid_;
    StreamRef stream_;
    // Shared with the exit watch, which gives it back at the program's end; here for a handle
    // dropped without one.
    std::shared_ptr<platform::TerminalGrant> terminal_;
    PtyExitWatch exit_watch_;
    std::optional<platform::ProcessKiller> killer_;
    std::optional<std::uint64_t> start_time_;  // of the child, to tell its session from a recycled pid
};

// Kills the child, its process group and every descendant; then the child itself through its
// kill-only handle. Never fails.
void kill_pty_tree(PtyHandle& handle);

// Reaps the program when it ends (the process's exit watcher hands its end to the terminal's
// loop) and then calls `on_exit` there with its exit code (128 + signal when a signal ended it), once what it wrote has been
// handed over (at most 2 s later while a descendant keeps the terminal open). `on_exit` must
// not block.
void start_pty_exit_watch(PtyExitWatch watch, PtyExitSink on_exit);

}  // namespace velk::pty
