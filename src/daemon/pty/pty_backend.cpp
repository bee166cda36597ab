#include "daemon/pty/pty_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "daemon/pty/pty_log.hpp"
#include "term/utf8_holdback.hpp"
#include "platform/process.hpp"
#include "platform/workload_cgroup.hpp"
#include "util/error.hpp"

namespace velk::pty {
namespace {

using pty_log::Level;
using platform::UniqueFd;

// One read takes what a fast program has written since the last, not a page of it.
constexpr std::size_t kReadBufferSize = kMaxJoinedOutputBytes;

std::string opt_pid_text(std::optional<std::uint32_t> pid) {
    return pid ? std::to_string(*pid) : std::string("none");
}

// Waits until `fd` is ready for `events` or reports a hang-up. Returns the poll events.
short wait_ready(int fd, short events, int timeout_ms = -1) {
    pollfd p{fd, events, 0};
    while (::poll(&p, 1, timeout_ms) < 0) {
        if (errno != EINTR) return POLLERR;
    }
    return p.revents;
}

// The master is non-blocking, so a writer never hangs in write() on a terminal whose program
// is gone: a hang-up ends the write instead.
bool write_all(int fd, std::string_view bytes, int& err) {
    if (wait_ready(fd, POLLOUT, 0) & (POLLHUP | POLLERR)) {
        err = EIO;
        return false;
    }
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            err = errno;
            return false;
        }
        short ready = wait_ready(fd, POLLOUT);
        if ((ready & (POLLHUP | POLLERR)) && !(ready & POLLOUT)) {
            err = EIO;
            return false;
        }
    }
    return true;
}

// At most this many reads are handed over together, so a flood still moves in steady steps.
constexpr std::size_t kBurstChunks = 16;

// Joins neighbouring texts of `texts` into as few as fit within kMaxJoinedOutputBytes each.
void join_small_chunks(std::vector<std::string>& texts) {
    if (texts.size() < 2) return;
    std::vector<std::string> joined;
    joined.reserve(texts.size());
    for (std::size_t i = 0; i < texts.size();) {
        std::size_t end = i + 1, size = texts[i].size();
        while (end < texts.size() && size + texts[end].size() <= kMaxJoinedOutputBytes) size += texts[end++].size();
        if (end == i + 1) {
            joined.push_back(std::move(texts[i]));
        } else {
            std::string chunk;
            chunk.reserve(size);
            for (std::size_t k = i; k < end; ++k) chunk += texts[k];
            joined.push_back(std::move(chunk));
        }
        i = end;
    }
    texts.swap(joined);
}

// The reader's way out: chunks are collected while more output is waiting and handed over at
// once when the terminal runs dry, the burst is full, or output ends.
struct OutputSinks {
    const PtyOutputSink& one;
    const PtyOutputBatchSink& batch;
    std::vector<std::string> pending;

    void add(std::string& text) {
        if (!batch) {
            try {
                one(std::move(text));
            } catch (const std::exception& e) {
                pty_log::emit(Level::warn, "PTY output sink failed", {{"error", e.what()}});
            }
        } else {
            pending.push_back(std::move(text));
            if (pending.size() >= kBurstChunks) flush();
        }
        text = std::string();
    }
    void flush() {
        if (pending.empty()) return;
        join_small_chunks(pending);
        try {
            batch(pending);
        } catch (const std::exception& e) {
            pty_log::emit(Level::warn, "PTY output sink failed", {{"error", e.what()}});
        }
        pending.clear();
    }
};

void pty_reader_thread(const std::string& command, UniqueFd reader, const PtyOutputSink& sink,
                       const PtyOutputBatchSink& batch_sink) {
    std::vector<char> buffer(kReadBufferSize);
    term::Utf8HoldBack holdback;
    std::string text;
    std::uint64_t chunks = 0;
    OutputSinks out{sink, batch_sink, {}};
    for (;;) {
        ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            out.flush();
            wait_ready(reader.get(), POLLIN);
            continue;
        }
        // EIO is how Linux says every slave descriptor is closed: the end of output.
        if (n < 0 && errno != EIO) {
            std::string error = std::system_category().message(errno);
            pty_log::emit(Level::debug, "PTY reader error, exiting",
                          {{"command", command}, {"total_chunks", std::to_string(chunks)}, {"error", error}});
            holdback.discard();
            out.flush();
            break;
        }
        if (n <= 0) {
            pty_log::emit(Level::debug, "PTY reader got EOF (0 bytes), exiting",
                          {{"command", command}, {"total_chunks", std::to_string(chunks)}});
            holdback.finish(text);
            if (!text.empty()) out.add(text);
            out.flush();
            break;
        }
        ++chunks;
        holdback.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), text);
        if (text.empty()) continue;
        if (pty_log::enabled(Level::trace)) {
            bool partial = holdback.held() > 0;
            pty_log::emit(Level::trace,
                          partial ? "PTY output chunk forwarded (partial UTF-8)" : "PTY output chunk forwarded",
                          {{"command", command},
                           {"chunk", std::to_string(chunks)},
                           {"byte_count", std::to_string(partial ? text.size() : static_cast<std::size_t>(n))}});
        }
        out.add(text);
    }
    pty_log::emit(Level::debug, "PTY reader thread exiting", {{"command", command}});
}

void pty_writer_thread(const std::string& command, InputQueue& queue, UniqueFd writer) {
    while (auto bytes = queue.pop_coalesced()) {
        int err = 0;
        if (!write_all(writer.get(), *bytes, err)) {
            pty_log::emit(Level::warn, "PTY writer thread: write failed, exiting",
                          {{"command", command}, {"error", std::system_category().message(err)}});
            break;
        }
    }
    queue.close_receiver();
    pty_log::emit(Level::debug, "PTY writer thread exiting", {{"command", command}});
}

// The end of a terminal's output, by its child's pid. A program's exit is reported once the reader
// has passed on everything it wrote, so whoever reads the output at the exit sees all of it; a
// descendant that keeps the terminal open delays the report by a short bound only.
struct OutputEnd {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
};
constexpr std::chrono::seconds kOutputEndWait{2};
std::mutex output_ends_mutex;
std::unordered_map<std::uint32_t, std::shared_ptr<OutputEnd>> output_ends;

std::shared_ptr<OutputEnd> register_output_end(std::uint32_t pid) {
    auto end = std::make_shared<OutputEnd>();
    std::lock_guard lock(output_ends_mutex);
    output_ends[pid] = end;
    return end;
}

std::shared_ptr<OutputEnd> take_output_end(std::uint32_t pid) {
    std::lock_guard lock(output_ends_mutex);
    auto it = output_ends.find(pid);
    if (it == output_ends.end()) return nullptr;
    auto end = std::move(it->second);
    output_ends.erase(it);
    return end;
}

void mark_output_end(OutputEnd& end) {
    {
        std::lock_guard lock(end.mutex);
        end.done = true;
    }
    end.ended.notify_all();
}

}  // namespace

PtyHandle PtyHandle::spawn_pty(PtySpawnRequest request) {
    const std::string command = full_command_text(request.command, request.args);
    const std::string& working_dir = request.working_dir;

    pty_log::emit(Level::debug, "opening PTY pair",
                  {{"command", command}, {"rows", std::to_string(request.rows)}, {"cols", std::to_string(request.cols)}});
    auto pair = with_context("failed to open PTY", [&] {
        return platform::open_pty(platform::PtySize{request.rows, request.cols});
    });
    pty_log::emit(Level::debug, "PTY pair opened successfully", {{"command", command}});

    struct stat st {};
    const bool exists = ::stat(working_dir.c_str(), &st) == 0;
    const bool is_dir = exists && S_ISDIR(st.st_mode);
    pty_log::emit(Level::debug, "working directory stat before PTY spawn",
                  {{"working_dir", working_dir}, {"exists", exists ? "true" : "false"}, {"is_dir", is_dir ? "true" : "false"}});
    if (!exists) {
        pty_log::emit(Level::error, "PTY working directory does not exist on this host",
                      {{"command", command}, {"working_dir", working_dir}});
        throw Error("working directory does not exist on this host: " + working_dir);
    }
    if (!is_dir) {
        pty_log::emit(Level::error, "PTY working directory path is not a directory",
                      {{"command", command}, {"working_dir", working_dir}});
        throw Error("working directory is not a directory on this host: " + working_dir);
    }

    pty_log::emit(Level::debug, "building PTY command", {{"full_command", command}, {"working_dir", working_dir}});
    PtyHandle handle;
    handle.workload_id_ = pty_workload_id(request.env);
    handle.reap_id_ = session_env_value(request.env, "REAP_ID");

    const auto inherited = request.inherited_env ? std::move(*request.inherited_env) : current_environment();
    platform::PtyCommand spawn{request.command, request.args, working_dir, build_child_environment(inherited, request.env)};
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = platform::spawn_in_pty(pair, spawn);
    } catch (const std::exception& e) {
        pty_log::emit(Level::error, "PTY spawn_command failed",
                      {{"command", command},
                       {"working_dir", working_dir},
                       {"wd_exists", exists ? "true" : "false"},
                       {"wd_is_dir", is_dir ? "true" : "false"},
                       {"error", e.what()},
                       {"error_debug", e.what()}});
        throw Error::with_context("failed to spawn PTY process", e);
    }

    handle.pid_ = child->pid();
    auto output_end = register_output_end(child->pid());
    handle.killer_ = child->killer();
    handle.start_time_ = platform::process_start_time(child->pid());
    // Normal priority was set in the child; a CPU weight per workload only where delegated.
    platform::place_in_workload_cgroup(child->pid(), handle.workload_id_);
    pty_log::emit(Level::debug, "PTY child process spawned", {{"command", command}, {"pid", opt_pid_text(handle.pid_)}});

    // From here on a failure must not leave the program running without a session.
    try {
        UniqueFd reader = with_context("failed to clone PTY reader", [&] { return pair.master.duplicate(); });
        UniqueFd writer = with_context("failed to take PTY writer", [&] {
            auto fd = pair.master.duplicate();
            // Shared by every descriptor of the master: both threads wait in poll() instead.
            int flags = ::fcntl(fd.get(), F_GETFL);
            if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
                throw std::system_error(errno, std::generic_category(), "O_NONBLOCK");
            }
            return fd;
        });

        // Input is written at once from the request while the writer thread is idle; the
        // thread closes the descriptor only after it has closed the queue.
        auto queue = std::make_shared<InputQueue>(writer.get());
        handle.input_tx_ = InputSender(queue);
        // A refused thread is a failure of the blocking job itself, not of the terminal.
        with_context("spawn_blocking failed", [&] {
            std::thread([command, queue, writer = std::move(writer)]() mutable {
                pty_writer_thread(command, *queue, std::move(writer));
            }).detach();
            pty_log::emit(Level::debug, "starting PTY reader thread", {{"command", command}});
            std::thread([command, reader = std::move(reader), sink = std::move(request.on_output),
                         batch = std::move(request.on_output_batch), output_end]() mutable {
                pty_reader_thread(command, std::move(reader), sink, batch);
                mark_output_end(*output_end);
            }).detach();
        });
    } catch (...) {
        take_output_end(child->pid());
        child->kill();
        throw;
    }

    handle.master_ = std::make_unique<platform::PtyMaster>(std::move(pair.master));
    handle.child_ = std::move(child);
    return handle;
}

void PtyHandle::resize(std::uint16_t rows, std::uint16_t cols) const {
    pty_log::emit(Level::debug, "PTY resize → calling master.resize()",
                  {{"cols", std::to_string(cols)}, {"rows", std::to_string(rows)}});
    with_context("PTY resize failed", [&] { master_->resize(platform::PtySize{rows, cols}); });
    platform::PtySize actual;
    try {
        actual = master_->size();
    } catch (const std::exception& e) {
        pty_log::emit(Level::warn, "PTY get_size failed after resize", {{"error", e.what()}});
        return;
    }
    if (actual.rows == rows && actual.cols == cols) {
        pty_log::emit(Level::debug, "PTY resize verified OK", {{"cols", std::to_string(cols)}, {"rows", std::to_string(rows)}});
    } else {
        pty_log::emit(Level::error, "PTY resize MISMATCH - master.resize() succeeded but get_size() differs",
                      {{"expected_rows", std::to_string(rows)},
                       {"expected_cols", std::to_string(cols)},
                       {"actual_rows", std::to_string(actual.rows)},
                       {"actual_cols", std::to_string(actual.cols)}});
    }
}

void PtyHandle::request_repaint() const {
    auto size = with_context("failed to read PTY size", [&] { return master_->size(); });
    with_context("failed to request PTY repaint", [&] {
        master_->resize(size);
        // Linux signals a size change only when the size differs, so tell the foreground
        // program directly that it should redraw.
        pid_t group = -1;
        if (::ioctl(master_->fd(), TIOCGPGRP, &group) != 0) {
            throw std::system_error(errno, std::generic_category(), "TIOCGPGRP");
        }
        // A group that just ended (its program exited) has nothing left to redraw.
        if (group > 1 && ::kill(-group, SIGWINCH) != 0 && errno != ESRCH) {
            throw std::system_error(errno, std::generic_category(), "SIGWINCH");
        }
    });
}

void kill_pty_tree(PtyHandle& handle) {
    pty_log::emit(Level::debug, "killing PTY child + descendants", {{"pid", opt_pid_text(handle.pid_)}});
    if (handle.pid_) {
        const platform::ProcessKiller* killer = handle.killer_ ? &*handle.killer_ : nullptr;
        // The pid is only trusted while the child is not yet reaped; after that only what is
        // left of its terminal session is killed.
        if (!killer || killer->exists()) {
            platform::kill_process_tree(*handle.pid_);
        } else if (handle.start_time_) {
            platform::kill_session_members(*handle.pid_, *handle.start_time_);
        }
    }
    if (handle.killer_) {
        handle.killer_->kill();
    } else if (handle.child_) {
        handle.child_->kill();
    }
}

void start_pty_exit_thread(std::unique_ptr<platform::ChildProcess> child, PtyExitSink on_exit) {
    auto output_end = child ? take_output_end(child->pid()) : nullptr;
    std::thread([child = std::move(child), on_exit = std::move(on_exit), output_end = std::move(output_end)]() mutable {
        std::optional<std::int32_t> code = child ? child->wait() : std::nullopt;
        child.reset();
        if (output_end) {
            std::unique_lock lock(output_end->mutex);
            output_end->ended.wait_for(lock, kOutputEndWait, [&] { return output_end->done; });
        }
        try {
            on_exit(code);
        } catch (const std::exception& e) {
            pty_log::emit(Level::warn, "PTY exit sink failed", {{"error", e.what()}});
        }
    }).detach();
}

}  // namespace velk::pty
