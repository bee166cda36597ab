#pragma once
// The pseudo-terminal backend of one session: the child program on a PTY, the reader thread that
// turns its output into UTF-8 chunks, the writer thread that feeds it queued input, and the exit
// thread that reports its end. Daemon types stay out: output and exit leave through callbacks.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/pty/input_queue.hpp"
#include "daemon/pty/pty_env.hpp"
#include "platform/child_process.hpp"
#include "platform/pty.hpp"

namespace velk::pty {

// Reads handed over together are joined into chunks of up to this size: every chunk costs each
// reader of the session a hand-off, whatever its size. A read handed over alone stays as it is.
// (The history stores a chunk as lines of its own, smaller limit.)
inline constexpr std::size_t kMaxJoinedOutputBytes = 65536;

// Receives each chunk of output (valid UTF-8, never empty) on the reader thread, in order.
using PtyOutputSink = std::function<void(std::string chunk)>;
// Receives, on the reader thread, the chunks of one burst of reads (each chunk one read); the
// sink takes what it keeps out of the vector.
using PtyOutputBatchSink = std::function<void(std::vector<std::string>& chunks)>;
// Receives the child's exit code on the exit thread; absent when waiting for it failed.
using PtyExitSink = std::function<void(std::optional<std::int32_t> exit_code)>;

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
};

// Owned by its session; resize, repaint and kill are called with the session held.
class PtyHandle {
public:
    // Blocking: opens the PTY, starts the program and the reader and writer threads.
    // Throws velk::Error ("failed to open PTY", "working directory does not exist on this
    // host: …", "failed to spawn PTY process", …).
    static PtyHandle spawn_pty(PtySpawnRequest request);

    PtyHandle(PtyHandle&&) noexcept = default;
    PtyHandle& operator=(PtyHandle&&) noexcept = default;

    // The session's input queue; pushing fails once the writer thread has ended.
    const InputSender& input_tx() const { return input_tx_; }
    const std::optional<std::string>& reap_id() const { return reap_id_; }
    const std::string& workload_id() const { return workload_id_; }
    std::optional<std::uint32_t> pid() const { return pid_; }

    // Throws "PTY resize failed"; a size that reads back differently is only logged.
    void resize(std::uint16_t rows, std::uint16_t cols) const;
    // Re-applies the current size and signals the foreground program to redraw.
    // Throws "failed to read PTY size" or "failed to request PTY repaint".
    void request_repaint() const;
    platform::PtySize size() const { return master_->size(); }

    // For the exit thread; absent once taken.
    std::unique_ptr<platform::ChildProcess> take_child() { return std::move(child_); }

private:
    friend void kill_pty_tree(PtyHandle& handle);
    PtyHandle() = default;

    InputSender input_tx_;
    std::optional<std::string> reap_id_;
    std::string workload_id_;
    std::optional<std::uint32_t> pid_;
    std::unique_ptr<platform::PtyMaster> master_;
    std::unique_ptr<platform::ChildProcess> child_;
    std::optional<platform::ProcessKiller> killer_;
    std::optional<std::uint64_t> start_time_;  // of the child, to tell its session from a recycled pid
};

// Kills the child, its process group and every descendant; then the child itself through its
// kill-only handle. Never fails.
void kill_pty_tree(PtyHandle& handle);

// Starts the detached exit thread: it reaps `child` and then calls `on_exit` with its exit code
// (128 + signal when a signal ended it). `on_exit` may block, for example on a full channel.
void start_pty_exit_thread(std::unique_ptr<platform::ChildProcess> child, PtyExitSink on_exit);

}  // namespace velk::pty
