#include "platform/piped_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

    SpawnPlan plan;
    plan.new_process_group();
    plan.normal_priority();
    plan.dup2(child_in.get(), STDIN_FILENO);
    plan.dup2(child_out.get(), STDOUT_FILENO);
    plan.dup2(child_err.get(), STDERR_FILENO);
    plan.chdir(command.working_dir);
    out.process = plan.start_child(command.program, command.args, command.env);
    return out;
}

bool kill_piped_group(std::uint32_t leader_pid) {
    if (leader_pid <= 1) return false;
    return ::kill(-static_cast<pid_t>(leader_pid), SIGKILL) == 0;
}

}  // namespace velk::platform
