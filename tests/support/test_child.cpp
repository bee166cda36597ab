#include "support/test_child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace velk::test {

namespace {

// What a child forked by the asking thread would have of it: the network and mount namespaces,
// signal mask and processors are each thread's own (a test may enter a namespace of its own on
// its thread).
struct Asker {
    const std::function<void()>* in_child = nullptr;
    int net_namespace = -1;  // open only when it is not the forking thread's
    int mount_namespace = -1;  // likewise
    std::string cwd;
    sigset_t signal_mask;
    cpu_set_t cpus;
};

ino_t namespace_of_this_thread(const char* path) {
    struct stat st{};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

ino_t net_namespace_of_this_thread() { return namespace_of_this_thread("/proc/thread-self/ns/net"); }
ino_t mount_namespace_of_this_thread() { return namespace_of_this_thread("/proc/thread-self/ns/mnt"); }

// The parent-death signal comes when the thread that forked ends, not the program: every child
// is forked by one thread that lives as long as the program, whichever thread asks for it.
class Forker {
public:
    static Forker& of_this_process() {
        static std::mutex made;
        static Forker* forker = nullptr;
        std::lock_guard lock(made);
        // A child forked by a test (not through here) has none of its parent's threads.
        if (forker == nullptr || forker->owner_ != ::getpid()) forker = new Forker;
        return *forker;
    }

    pid_t fork(const std::function<void()>& in_child) {
        Asker asker;
        asker.in_child = &in_child;
        ::pthread_sigmask(SIG_SETMASK, nullptr, &asker.signal_mask);
        CPU_ZERO(&asker.cpus);
        ::sched_getaffinity(0, sizeof asker.cpus, &asker.cpus);
        if (net_namespace_of_this_thread() != net_namespace_)
            asker.net_namespace = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (mount_namespace_of_this_thread() != mount_namespace_) {
            asker.mount_namespace = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
            if (char* here = ::getcwd(nullptr, 0)) {
                asker.cwd = here;
                ::free(here);
            }
        }
        std::lock_guard one_at_a_time(serial_);
        std::unique_lock lock(mutex_);
        asker_ = &asker;
        cv_.notify_all();
        cv_.wait(lock, [&] { return asker_ == nullptr; });
        if (asker.net_namespace >= 0) ::close(asker.net_namespace);
        if (asker.mount_namespace >= 0) ::close(asker.mount_namespace);
        if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(error_));
        return pid_;
    }

private:
    // The thread starts in the namespace of the thread that makes it.
    Forker()
        : owner_(::getpid()),
          net_namespace_(net_namespace_of_this_thread()),
          mount_namespace_(mount_namespace_of_this_thread()) {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            cv_.wait(lock, [&] { return asker_ != nullptr; });
            const pid_t parent = ::getpid();
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                // The program may have ended between the fork and the line above.
                if (::getppid() != parent) ::_exit(126);
                if (asker_->net_namespace >= 0 && ::setns(asker_->net_namespace, CLONE_NEWNET) != 0) ::_exit(123);
                // Entering a mount namespace moves the child to its root: back to where it was asked.
                if (asker_->mount_namespace >= 0) {
                    if (::setns(asker_->mount_namespace, CLONE_NEWNS) != 0) ::_exit(123);
                    if (!asker_->cwd.empty() && ::chdir(asker_->cwd.c_str()) != 0) {}
                }
                ::sched_setaffinity(0, sizeof asker_->cpus, &asker_->cpus);
                ::pthread_sigmask(SIG_SETMASK, &asker_->signal_mask, nullptr);
                (*asker_->in_child)();
                ::_exit(127);
            }
            pid_ = pid;
            error_ = errno;
            asker_ = nullptr;
            cv_.notify_all();
        }
    }

    const pid_t owner_;
    const ino_t net_namespace_;
    const ino_t mount_namespace_;
    std::mutex serial_;
    std::mutex mutex_;
    std::condition_variable cv_;
    Asker* asker_ = nullptr;
    pid_t pid_ = -1;
    int error_ = 0;
};

// Made before the first test, while the program's one thread is in the namespace it began in.
[[maybe_unused]] const bool forker_made = (Forker::of_this_process(), true);

}  // namespace

pid_t fork_test_child(const std::function<void()>& in_child) { return Forker::of_this_process().fork(in_child); }

}  // namespace velk::test
