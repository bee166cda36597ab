#include "platform/child_process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace velk::platform {

std::int32_t exit_code_from_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

bool ProcessKiller::kill() const {
    if (pid_ <= 0) return false;
    if (pidfd_ && *pidfd_) {
        return ::syscall(SYS_pidfd_send_signal, pidfd_->get(), SIGKILL, nullptr, 0) == 0;
    }
    // Without a pidfd (very old kernel) the plain pid is the best there is.
    return ::kill(pid_, SIGKILL) == 0;
}

bool ProcessKiller::exists() const {
    if (pid_ <= 0) return false;
    if (pidfd_ && *pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_->get(), 0, nullptr, 0) == 0;
    return ::kill(pid_, 0) == 0 || errno == EPERM;
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd)
    : pid_(pid), pidfd_(std::make_shared<UniqueFd>(std::move(pidfd))) {}

ChildProcess::~ChildProcess() {
    if (reaped_ || pid_ <= 0) return;
    // Nobody waited for this child: reap it in the background so it leaves no zombie.
    pid_t pid = pid_;
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
    }
}

std::optional<std::int32_t> ChildProcess::wait() {
    if (reaped_) return std::nullopt;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r != pid_) return std::nullopt;
    return exit_code_from_wait_status(status);
}

bool ChildProcess::try_wait(std::optional<std::int32_t>& code) {
    code.reset();
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    if (r == pid_) code = exit_code_from_wait_status(status);
    return true;
}

}  // namespace velk::platform
