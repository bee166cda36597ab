// The single-instance lock: contents, stale files, waiting on a live holder, release.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include "daemon/app/instance_lock.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string own_pid() { return std::to_string(::getpid()); }

TEST(InstanceLock, WritesBarePidPrivatelyAndRemovesFileOnRelease) {
    TempDir dir;
    auto path = dir.path() / "velkd.lock";
    {
        auto lock = acquire_instance_lock(dir.path());
        EXPECT_EQ(lock.path(), path);
        EXPECT_EQ(read_file(path), own_pid());
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(InstanceLock, LeftoverFileWithoutHolderIsTakenWhateverItSays) {
    for (const std::string& leftover :
         std::vector<std::string>{"", "+99999999", "  42\n", "garbage", own_pid() + "\n"}) {
        TempDir dir;
        write_file(dir.path() / "velkd.lock", leftover);
        auto lock = acquire_instance_lock(dir.path());
        EXPECT_EQ(read_file(dir.path() / "velkd.lock"), own_pid()) << leftover;
    }
}

// A child process that holds the lock file's flock, as another program might.
struct ForeignHolder {
    explicit ForeignHolder(const fs::path& lock_path, const std::string& contents) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
            ::flock(fd, LOCK_EX);
            std::string text = contents.empty() ? std::to_string(::getpid()) : contents;
            if (::ftruncate(fd, 0) != 0 || ::write(fd, text.data(), text.size()) < 0) ::_exit(2);
            char c = 'x';
            if (::write(ready[1], &c, 1) != 1) ::_exit(2);
            // The lock stays with the open file across exec; the holder is no longer velkd-like.
            ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
            ::_exit(3);
        }
        char c;
        EXPECT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_TRUE(test::wait_until([&] {
            std::error_code ec;
            auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            return !ec && exe.filename() == "sleep";
        }));
    }
    ~ForeignHolder() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);  // may already be reaped
    }
    bool alive() const { return ::kill(pid, 0) == 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
    pid_t pid;
};

TEST(InstanceLock, HolderThatIsNotADaemonIsNeverKilled) {
    TempDir dir;
    ForeignHolder holder(dir.path() / "velkd.lock", "");
    InstanceLockOptions options;
    options.deadline = std::chrono::milliseconds(300);
    try {
        acquire_instance_lock(dir.path(), options);
        FAIL() << "lock taken while held";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("is held by process " + std::to_string(holder.pid)), std::string::npos)
            << e.what();
    }
    EXPECT_TRUE(holder.alive());
}

TEST(InstanceLock, OnlyAVerifiedHolderIsKilled) {
    {
        // The file names a process (our own) that does not hold the lock: nobody is killed.
        TempDir dir;
        ForeignHolder holder(dir.path() / "velkd.lock", own_pid());
        InstanceLockOptions options;
        options.deadline = std::chrono::milliseconds(300);
        options.daemon_exe_names = {"sleep"};
        EXPECT_THROW(acquire_instance_lock(dir.path(), options), Error);
        EXPECT_TRUE(holder.alive());
    }
    {
        // The holder named by the file runs a daemon executable: it is killed and replaced.
        TempDir dir;
        ForeignHolder holder(dir.path() / "velkd.lock", "");
        InstanceLockOptions options;
        options.daemon_exe_names = {"sleep"};
        auto lock = acquire_instance_lock(dir.path(), options);
        EXPECT_EQ(read_file(dir.path() / "velkd.lock"), own_pid());
        int status = 0;
        EXPECT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
}

TEST(InstanceLock, UnparsableContentsOfAHeldLockFailAfterTheDeadline) {
    TempDir dir;
    ForeignHolder holder(dir.path() / "velkd.lock", "not a pid");
    InstanceLockOptions options;
    options.deadline = std::chrono::milliseconds(300);
    try {
        acquire_instance_lock(dir.path(), options);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "parsing PID from lock file " + (dir.path() / "velkd.lock").string());
    }
}

TEST(InstanceLock, ParsesPidTexts) {
    EXPECT_EQ(parse_lock_pid("42"), 42u);
    EXPECT_EQ(parse_lock_pid(" +42\n"), 42u);
    EXPECT_EQ(parse_lock_pid("4294967295"), 4294967295u);
    for (std::string bad : {"", "  ", "-1", "4294967296", "12a", "+", "++1", "1 2"}) {
        EXPECT_THROW(parse_lock_pid(bad), Error) << bad;
    }
}

}  // namespace
}  // namespace velk
