#include "support/test_child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace velk::test {

namespace {

// What a child forked by the asking thread would have of it: the network, mount and host-name
// namespaces, signal mask and processors are each thread's own (a test may enter a namespace of
// its own on its thread).
struct Asker {
    const std::function<void()>* in_child = nullptr;
    int net_namespace = -1;    // open only when it is not the forking thread's
    int mount_namespace = -1;  // likewise
    int uts_namespace = -1;    // likewise
    std::string cwd;
    sigset_t signal_mask;
    cpu_set_t cpus;
};

ino_t namespace_of_this_thread(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? st.st_ino : 0;
}

ino_t net_namespace_of_this_thread() { return namespace_of_this_thread("/proc/thread-self/ns/net"); }
ino_t mount_namespace_of_this_thread() { return namespace_of_this_thread("/proc/thread-self/ns/mnt"); }
ino_t uts_namespace_of_this_thread() { return namespace_of_this_thread("/proc/thread-self/ns/uts"); }

constexpr char kMarkName[] = "VELKD_TEST_PROGRAM";

// A name no other program run shares.
std::string new_mark() {
    unsigned char bytes[8] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) ::abort();
    char hex[2 * sizeof bytes + 1];
    for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
    return std::to_string(::getpid()) + "-" + hex;
}

// Kills every process whose environment carries `entry`, until a look over all finds none: one
// may have started another meanwhile (a daemon restarting itself).
void kill_marked(const std::string& entry) {
    const std::string inner = '\0' + entry + '\0';
    for (int round = 0; round < 1000; ++round) {
        int killed = 0;
        DIR* proc = ::opendir("/proc");
        if (proc == nullptr) return;
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
            const int fd = ::open((std::string("/proc/") + e->d_name + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            std::string env(1, '\0');
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, static_cast<size_t>(n));
            ::close(fd);
            env += '\0';
            if (env.find(inner) != std::string::npos && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
        }
        ::closedir(proc);
        if (killed == 0) return;
    }
}

// A process of its own, outside this program's tree and session (the runner's timeout kills a
// program's tree, a terminal its process group), that waits for this program's end and then
// kills what is left of the processes it marked: a daemon that restarted itself is no child of
// the test, and no parent-death signal reaches the process it put in its place.
void start_sweeper(const std::string& entry) {
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) return;
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        if (::chdir("/") != 0) {
        }
        // Nothing of this program's stays open here: the runner waits for its output's end.
        const int end_seen = ::fcntl(alive[0], F_DUPFD, 10);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::dup2(end_seen, 3);
        ::close_range(4, ~0U, 0);
        char byte;
        while (::read(3, &byte, 1) < 0 && errno == EINTR) {
        }
        kill_marked(entry);
        ::_exit(0);
    }
    ::close(alive[0]);
    if (middle > 0) {
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // alive[1] stays open, in this program only (it closes on exec), until this program ends.
}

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
        if (uts_namespace_of_this_thread() != uts_namespace_)
            asker.uts_namespace = ::open("/proc/thread-self/ns/uts", O_RDONLY | O_CLOEXEC);
        std::lock_guard one_at_a_time(serial_);
        std::unique_lock lock(mutex_);
        asker_ = &asker;
        cv_.notify_all();
        cv_.wait(lock, [&] { return asker_ == nullptr; });
        if (asker.net_namespace >= 0) ::close(asker.net_namespace);
        if (asker.mount_namespace >= 0) ::close(asker.mount_namespace);
        if (asker.uts_namespace >= 0) ::close(asker.uts_namespace);
        if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(error_));
        return pid_;
    }

    const std::string& mark() const { return mark_; }

private:
    // The thread starts in the namespace of the thread that makes it. What this program starts
    // inherits the mark through the environment, and passes it on to what it starts in turn.
    Forker()
        : owner_(::getpid()),
          net_namespace_(net_namespace_of_this_thread()),
          mount_namespace_(mount_namespace_of_this_thread()),
          uts_namespace_(uts_namespace_of_this_thread()),
          mark_(std::string(kMarkName) + "=" + new_mark()) {
        ::setenv(kMarkName, mark_.c_str() + sizeof kMarkName, 1);
        start_sweeper(mark_);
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
                if (asker_->uts_namespace >= 0 && ::setns(asker_->uts_namespace, CLONE_NEWUTS) != 0) ::_exit(123);
                // Entering a mount namespace moves the child to its root: back to where it was asked.
                if (asker_->mount_namespace >= 0) {
                    if (::setns(asker_->mount_namespace, CLONE_NEWNS) != 0) ::_exit(123);
                    if (!asker_->cwd.empty() && ::chdir(asker_->cwd.c_str()) != 0) {
                    }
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
    const ino_t uts_namespace_;
    const std::string mark_;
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

const std::string& test_program_mark() { return Forker::of_this_process().mark(); }

}  // namespace velk::test
