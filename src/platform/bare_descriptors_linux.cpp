#include "platform/bare_descriptors.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velk::platform {
namespace {

class BareThread {
public:
    BareThread() {
        std::unique_lock lock(mutex_);
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::system_error&) {
            return;  // no thread: callers run their work themselves
        }
        changed_.wait(lock, [&] { return ready_; });
    }

    // False when there is no such thread.
    bool call(const std::function<void()>& fn) {
        Job job{&fn};
        std::unique_lock lock(mutex_);
        if (!usable_) return false;
        jobs_.push_back(&job);
        changed_.notify_all();
        changed_.wait(lock, [&] { return job.done; });
        return true;
    }

private:
    struct Job {
        const std::function<void()>* fn;
        bool done = false;
    };

    void run() {
        ::pthread_setname_np(::pthread_self(), "velk-spawn");
        // A table of this thread's own, then only the standard streams in it.
        const bool own = ::unshare(CLONE_FILES) == 0 && ::syscall(SYS_close_range, 3U, ~0U, 0U) == 0;
        std::unique_lock lock(mutex_);
        usable_ = own;
        ready_ = true;
        changed_.notify_all();
        if (!own) return;
        for (;;) {
            changed_.wait(lock, [&] { return !jobs_.empty(); });
            Job* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            (*job->fn)();
            lock.lock();
            job->done = true;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job*> jobs_;
    bool ready_ = false;
    bool usable_ = false;
};

}  // namespace

void run_with_bare_descriptors(const std::function<void()>& fn) {
    // Made at first use, while the process holds few descriptors; never freed.
    static BareThread* thread = new BareThread;
    if (!thread->call(fn)) fn();
}

}  // namespace velk::platform
