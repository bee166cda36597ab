#include "platform/child_process.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velk::platform {

namespace detail {

// What the child's handles share: its pidfd (where it has one) and, without one, whether it has
// been reaped, so that a kill never reaches a process that took its pid afterwards.
class ChildState {
public:
    ChildState(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

    pid_t pid() const { return pid_; }
    const UniqueFd& pidfd() const { return pidfd_; }

    // Reaps the child if it has ended (or, with `block`, once it has), under the lock so that no
    // kill by pid can pass the reap. False while it runs.
    bool reap(bool block, std::optional<std::int32_t>& code) {
        code.reset();
        if (block) {
            // Waits without reaping: the lock is only taken for the reap itself.
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
            }
        }
        std::lock_guard lock(mutex_);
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

    // SIGKILL by pid: exact while the child is not reaped, and the reap waits for this.
    bool kill_by_pid() {
        std::lock_guard lock(mutex_);
        if (reaped_) return false;
        return ::kill(pid_, SIGKILL) == 0;
    }

    bool reaped() const {
        std::lock_guard lock(mutex_);
        return reaped_;
    }

    // Hands the reaping to the exit watcher; false when the child is reaped or watched already.
    bool mark_watched() {
        std::lock_guard lock(mutex_);
        if (reaped_ || watched_) return false;
        watched_ = true;
        return true;
    }

private:
    const pid_t pid_;
    const UniqueFd pidfd_;
    mutable std::mutex mutex_;
    bool reaped_ = false;
    bool watched_ = false;  // reaped by the exit watcher (watch_exit)
};

}  // namespace detail

std::int32_t exit_code_from_wait_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return status;
}

namespace {

// The one thread that sees the end of the children handed to it. It sleeps in waitid until some
// child of the process has ended, without reaping it: when it is one of its own it reaps it and
// reports; another's child is left to the code that waits for it, and while that lingers its
// own children are looked at one by one instead.
class ExitWatcher {
public:
    void add(std::shared_ptr<detail::ChildState> state, ChildExitSink sink) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        const pid_t pid = state->pid();
        children_[pid] = Entry{std::move(state), std::move(sink)};
        added_.notify_all();
    }

private:
    struct Entry {
        std::shared_ptr<detail::ChildState> state;
        ChildExitSink sink;
    };

    void run() {
        ::pthread_setname_np(::pthread_self(), "velk-reap");
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                added_.wait(lock, [&] { return !children_.empty(); });
            }
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
                if (errno == EINTR) continue;
                // No child at all: those handed over were reaped elsewhere.
                reap_ended();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (finish(info.si_pid)) continue;
            // Another's child: its owner usually reaps it at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            siginfo_t again{};
            if (::waitid(P_ALL, 0, &again, WEXITED | WNOWAIT | WNOHANG) == 0 && again.si_pid == info.si_pid) {
                reap_ended();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }

    bool finish(pid_t pid) {
        Entry entry;
        {
            std::lock_guard lock(mutex_);
            auto it = children_.find(pid);
            if (it == children_.end()) return false;
            entry = std::move(it->second);
            children_.erase(it);
        }
        std::optional<std::int32_t> code;
        entry.state->reap(false, code);
        entry.sink(code);
        return true;
    }

    void reap_ended() {
        std::vector<std::pair<Entry, std::optional<std::int32_t>>> ended;
        {
            std::lock_guard lock(mutex_);
            for (auto it = children_.begin(); it != children_.end();) {
                std::optional<std::int32_t> code;
                if (it->second.state->reap(false, code)) {
                    ended.emplace_back(std::move(it->second), code);
                    it = children_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& [entry, code] : ended) entry.sink(code);
    }

    std::mutex mutex_;
    std::condition_variable added_;
    std::unordered_map<pid_t, Entry> children_;
    bool started_ = false;
};

ExitWatcher& exit_watcher() {
    static auto* watcher = new ExitWatcher;  // never freed: its thread runs for the process's life
    return *watcher;
}

}  // namespace

bool ProcessKiller::kill() const {
    if (!state_ || state_->pid() <= 0) return false;
    if (state_->pidfd()) return ::syscall(SYS_pidfd_send_signal, state_->pidfd().get(), SIGKILL, nullptr, 0) == 0;
    return state_->kill_by_pid();
}

bool ProcessKiller::exists() const {
    if (!state_ || state_->pid() <= 0) return false;
    if (state_->pidfd()) return ::syscall(SYS_pidfd_send_signal, state_->pidfd().get(), 0, nullptr, 0) == 0;
    return !state_->reaped();
}

ChildProcess::ChildProcess(pid_t pid, UniqueFd pidfd)
    : state_(std::make_shared<detail::ChildState>(pid, std::move(pidfd))) {}

ChildProcess::~ChildProcess() {
    if (state_->pid() <= 0 || !state_->mark_watched()) return;
    // Nobody waited for this child: the exit watcher reaps it when it ends, so that it leaves no
    // zombie, and no thread waits for it alone.
    try {
        exit_watcher().add(state_, [](std::optional<std::int32_t>) {});
    } catch (...) {
    }
}

std::uint32_t ChildProcess::pid() const { return static_cast<std::uint32_t>(state_->pid()); }

std::optional<std::int32_t> ChildProcess::wait() {
    std::optional<std::int32_t> code;
    state_->reap(true, code);
    return code;
}

bool ChildProcess::try_wait(std::optional<std::int32_t>& code) { return state_->reap(false, code); }

void ChildProcess::watch_exit(ChildExitSink on_exit) {
    state_->mark_watched();
    exit_watcher().add(state_, std::move(on_exit));
}

}  // namespace velk::platform
