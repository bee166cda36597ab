#include "platform/piped_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/child_start.hpp"
#include "platform/spawn_plan.hpp"

namespace velk::platform {
namespace {

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

}  // namespace

PipedChild spawn_piped(const PipedCommand& command) {
    PipedChild out;
    UniqueFd child_in, child_out, child_err;
    make_pipe(child_in, out.stdin_fd);
    make_pipe(out.stdout_fd, child_out);
    make_pipe(out.stderr_fd, child_err);

    auto exe = find_program_in_env(command.program, command.env);
    if (!exe) throw std::system_error(ENOENT, std::generic_category(), "cannot find program '" + command.program + "'");
    ChildStart start{std::move(*exe),
                     {command.program},
                     command.env,
                     command.working_dir,
                     {},
                     {child_in.get(), child_out.get(), child_err.get()}};
    start.argv.insert(start.argv.end(), command.args.begin(), command.args.end());
    pid_t pid = -1;
    try {
        auto child = start_child(std::move(start));
        pid = child.pid();
        try {
            child.wait_started();
        } catch (const std::system_error&) {
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            throw;
        }
    } catch (const std::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(), "cannot start '" + command.program + "'");
    }
    // Only this process reaps the child, so its pid cannot be recycled before the pidfd is open.
    out.process = std::make_unique<ChildProcess>(pid, UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
    return out;
}

bool kill_piped_group(std::uint32_t leader_pid) {
    if (leader_pid <= 1) return false;
    return ::kill(-static_cast<pid_t>(leader_pid), SIGKILL) == 0;
}

}  // namespace velk::platform
