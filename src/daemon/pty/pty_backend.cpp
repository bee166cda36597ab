/*
 * Starts a program on a new pseudo-terminal, puts the terminal on the caller's event loop and
 * later resizes, repaints or kills it. start_pty goes from the descriptor check through the
 * directory check to the child and its PtyStream; confirm_started then waits for the exec and
 * clears starting_. The handle and its exit watch share the stream, so the program can still be
 * reaped after the handle is gone. The descriptor counts are shared by the whole process, hence
 * atomic.
 */
#include "daemon/pty/pty_backend.hpp"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "daemon/pty/pty_log.hpp"
#include "daemon/pty/pty_stream.hpp"
#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "platform/workload_cgroup.hpp"
#include "util/error.hpp"

namespace velk::pty {
namespace {

using pty_log::Level;

std::string opt_pid_text(std::optional<std::uint32_t> pid) { return pid ? std::to_string(*pid) : std::string("none"); }

[[noreturn]] void refuse_for_descriptors(std::uint64_t limit) {
    throw Error("too many open files: the daemon's limit of " + std::to_string(limit) +
                " open files leaves no room for another session (raise LimitNOFILE)");
}

// A terminal holds one descriptor for its life. One more is made only while it leaves this many
// for everything else: clients, the database, logs, the pipes of other children.
std::uint64_t descriptors_kept(std::uint64_t limit) { return std::clamp<std::uint64_t>(limit / 8, 64, 4096); }

// What the process holds besides its terminals, as last counted (counting reads every descriptor:
// slow with thousands of them). Counted again whenever the room left looks short of twice that.
std::atomic<std::uint64_t> g_others_counted{0};
// Set after the first count. Until then g_others_counted is 0, which would look like plenty of
// room, so the quick answer needs this flag.
std::atomic<bool> g_others_known{false};

// With a limit of 1024, 128 stay reserved. If 100 other descriptors were last counted, the quick
// test passes up to 695 open terminals (695 + 1 + 128 + 200 = 1024); above that a fresh count
// decides, which refuses from 896 open descriptors on (896 + 1 + 128 > 1024).
void require_descriptor_room() {
    const std::uint64_t limit = platform::open_file_limit();
    const std::uint64_t kept = descriptors_kept(limit);
    const std::uint64_t terminals = PtyStream::open_terminals();
    if (g_others_known.load() && terminals + 1 + kept + 2 * g_others_counted.load() <= limit) return;
    const std::uint64_t open = platform::open_descriptor_count();
    // `terminals` was read before `open`, and terminals may close in between; the test keeps the
    // unsigned subtraction from wrapping.
    g_others_counted.store(open > terminals ? open - terminals : 0);
    g_others_known.store(true);
    if (open + 1 + kept > limit) refuse_for_descriptors(limit);
}

}  // namespace

PtyHandle PtyHandle::spawn_pty(PtySpawnRequest request) {
    PtyHandle handle = start_pty(std::move(request));
    handle.confirm_started();
    return handle;
}

PtyHandle PtyHandle::start_pty(PtySpawnRequest request) {
    const std::string command = full_command_text(request.command, request.args);
    const std::string& working_dir = request.working_dir;

    pty_log::emit(
        Level::debug, "opening PTY pair",
        {{"command", command}, {"rows", std::to_string(request.rows)}, {"cols", std::to_string(request.cols)}});
    auto pair = with_context("failed to open PTY", [&] {
        require_descriptor_room();
        try {
            return platform::open_pty(platform::PtySize{request.rows, request.cols});
        } catch (const std::system_error& e) {
            // The check above reserves nothing, so other threads can use up the room before the
            // open; running out here ends in the same refusal.
            if (e.code().value() == EMFILE || e.code().value() == ENFILE)
                refuse_for_descriptors(platform::open_file_limit());
            throw;
        }
    });
    pty_log::emit(Level::debug, "PTY pair opened successfully", {{"command", command}});
    std::shared_ptr<platform::TerminalGrant> terminal;
    if (request.terminal_user) {
        // Without it the program still runs; only opening its terminal by name is refused.
        try {
            terminal = std::make_shared<platform::TerminalGrant>(
                platform::TerminalGrant::give(pair.slave_path, *request.terminal_user));
        } catch (const std::exception& e) {
            pty_log::emit(Level::warn, "failed to give the terminal to the account its program runs as",
                          {{"command", command}, {"terminal", pair.slave_path}, {"error", e.what()}});
        }
    }

    // Looked at before the child exists, so that a bad directory gets its own message instead of a
    // failed spawn. stat follows symbolic links: a link to a directory passes. `st` is read only
    // when the call succeeded.
    struct stat st {};
    const bool exists = ::stat(working_dir.c_str(), &st) == 0;
    const bool is_dir = exists && S_ISDIR(st.st_mode);
    pty_log::emit(
        Level::debug, "working directory stat before PTY spawn",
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
    handle.command_ = command;
    handle.working_dir_ = working_dir;
    handle.program_ = request.command;
    // Both are looked up in the session environment before aliasing, which works because
    // session_env_value tries both prefixes. The workload id falls back to a unique name, while
    // reap_id_ may stay empty.
    handle.workload_id_ = pty_workload_id(request.env);
    handle.reap_id_ = session_env_value(request.env, "REAP_ID");
    handle.terminal_ = terminal;

    platform::PtyCommand spawn{request.command, request.args, working_dir,
                               request.inherited_env ? build_child_environment(*request.inherited_env, request.env)
                                                     : build_child_environment(request.env)};
    // Taken before the child exists: its own start time is no earlier.
    handle.start_time_ = platform::start_time_now();
    try {
        handle.starting_.emplace(platform::start_in_pty(pair, std::move(spawn)));
    } catch (const std::exception& e) {
        handle.log_spawn_failure(e);
        throw Error::with_context("failed to spawn PTY process", e);
    }
    auto child = std::make_unique<platform::ChildProcess>(handle.starting_->pid(), platform::UniqueFd());
    handle.pid_ = child->pid();
    handle.killer_ = child->killer();

    // From here on a failure must not leave the program running without a session.
    try {
        // The program already exists here, so a missing loop has to pass through the catch below,
        // which kills it.
        if (!request.executor) throw Error("a PTY needs an event loop");
        pty_log::emit(Level::debug, "starting PTY reader", {{"command", command}});
        PtyStream::Sinks sinks{std::move(request.on_output), std::move(request.on_output_batch),
                               std::move(request.output_room)};
        auto stream = with_context("failed to watch PTY", [&] {
            return PtyStream::start(request.executor, std::move(pair.master), std::move(child), command,
                                    std::move(sinks));
        });
        handle.input_tx_ = InputSender(stream->input());
        handle.exit_watch_ = PtyExitWatch{stream, terminal};
        handle.stream_ = StreamRef(std::move(stream));
    } catch (...) {
        handle.killer_->kill();
        throw;
    }
    return handle;
}

void PtyHandle::log_spawn_failure(const std::exception& e) const {
    // The working directory was seen to be one before the program was started.
    pty_log::emit(Level::error, "PTY spawn_command failed",
                  {{"command", command_},
                   {"working_dir", working_dir_},
                   {"wd_exists", "true"},
                   {"wd_is_dir", "true"},
                   {"error", e.what()},
                   {"error_debug", e.what()}});
}

// Returns at once when starting_ is empty, so a second call does nothing, even after a failure:
// the error is thrown once, and a caller that caught it must drop the handle.
void PtyHandle::confirm_started() {
    if (!starting_) return;
    try {
        platform::wait_pty_started(*starting_, program_);
    } catch (const std::exception& e) {
        starting_.reset();
        log_spawn_failure(e);
        // It exits by itself; the exit watcher reaps it.
        start_pty_exit_watch(take_exit_watch(), [](auto) {});
        throw Error::with_context("failed to spawn PTY process", e);
    }
    starting_.reset();
    // A CPU weight per workload only where delegated.
    platform::place_in_workload_cgroup(*pid_, workload_id_);
    pty_log::emit(Level::debug, "PTY child process spawned", {{"command", command_}, {"pid", opt_pid_text(pid_)}});
}

// A defaulted move would release the old stream without telling it that its handle is gone. The
// self check keeps a stream still in use from being told so, and the moved-from side is left null,
// so its destructor says nothing.
PtyHandle::StreamRef& PtyHandle::StreamRef::operator=(StreamRef&& other) noexcept {
    if (this != &other) {
        if (stream) stream->handle_dropped();
        stream = std::move(other.stream);
    }
    return *this;
}

// Null after a move, so a stream is told once however often its handle was moved. The exit watch
// may keep the stream alive beyond this.
PtyHandle::StreamRef::~StreamRef() {
    if (stream) stream->handle_dropped();
}

// Needs a stream: start_pty returns a handle with one, but a moved-from handle has none and must
// not reach this. size, resize and request_repaint all depend on it.
const platform::PtyMaster& PtyHandle::master() const { return stream_.stream->master(); }

platform::PtySize PtyHandle::size() const { return master().size(); }

void PtyHandle::follow(const boost::asio::any_io_executor& loop) const {
    if (stream_.stream && loop) stream_.stream->follow(loop);
}

// Sets the size, then reads it back. Failing to set it throws; once it is set, failing to read it
// or reading another size is logged and the caller sees success.
void PtyHandle::resize(std::uint16_t rows, std::uint16_t cols) const {
    pty_log::emit(Level::debug, "PTY resize → calling master.resize()",
                  {{"cols", std::to_string(cols)}, {"rows", std::to_string(rows)}});
    with_context("PTY resize failed", [&] { master().resize(platform::PtySize{rows, cols}); });
    platform::PtySize actual;
    try {
        actual = master().size();
    } catch (const std::exception& e) {
        pty_log::emit(Level::warn, "PTY get_size failed after resize", {{"error", e.what()}});
        return;
    }
    if (actual.rows == rows && actual.cols == cols) {
        pty_log::emit(Level::debug, "PTY resize verified OK",
                      {{"cols", std::to_string(cols)}, {"rows", std::to_string(rows)}});
    } else {
        pty_log::emit(Level::error, "PTY resize MISMATCH - master.resize() succeeded but get_size() differs",
                      {{"expected_rows", std::to_string(rows)},
                       {"expected_cols", std::to_string(cols)},
                       {"actual_rows", std::to_string(actual.rows)},
                       {"actual_cols", std::to_string(actual.cols)}});
    }
}

void PtyHandle::request_repaint() const {
    auto size = with_context("failed to read PTY size", [&] { return master().size(); });
    with_context("failed to request PTY repaint", [&] {
        master().resize(size);
        // Linux signals a size change only when the size differs, so tell the foreground
        // program directly that it should redraw.
        pid_t group = -1;
        // The master answers with the terminal's foreground process group. Group 4321 is signalled
        // as kill(-4321), which addresses the whole group. Values up to 1 are kept out below:
        // kill(0) would signal the daemon's own group and kill(-1) every process it may signal.
        if (::ioctl(master().fd(), TIOCGPGRP, &group) != 0) {
            throw std::system_error(errno, std::generic_category(), "TIOCGPGRP");
        }
        // A group that just ended (its program exited) has nothing left to redraw.
        if (group > 1 && ::kill(-group, SIGWINCH) != 0 && errno != ESRCH) {
            throw std::system_error(errno, std::generic_category(), "SIGWINCH");
        }
    });
}

// The tree is killed before the child's own handle is used: once the child is dead its children
// get another parent and no longer lead back to its pid.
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
    if (handle.killer_) handle.killer_->kill();
}

// An empty watch returns without calling `on_exit`. A second take_exit_watch on the same handle
// yields such a watch, so whoever needs the exit code must be the one to take it first.
void start_pty_exit_watch(PtyExitWatch watch, PtyExitSink on_exit) {
    if (!watch.stream) return;
    // The capture moves the old `on_exit` into the new closure before the assignment, so the
    // wrapper calls the original, not itself. The terminal is given back before the caller hears
    // of the end.
    if (watch.terminal)
        on_exit = [terminal = std::move(watch.terminal),
                   on_exit = std::move(on_exit)](std::optional<std::int32_t> code) {
            terminal->give_back();
            on_exit(code);
        };
    watch.stream->watch_exit(std::move(on_exit));
}

}  // namespace velk::pty
