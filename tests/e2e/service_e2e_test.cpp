// velkd under systemd: readiness and stopping notices on NOTIFY_SOCKET, and a client's restart
// request carried out by the service manager (a stand-in systemctl on PATH).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// The service manager's end of NOTIFY_SOCKET: a datagram socket whose notices the test reads.
// A name starting with "@" lives in the abstract namespace, as systemd may hand out.
class NotifySocket {
public:
    explicit NotifySocket(std::string name) : name_(std::move(name)) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name_.data(), name_.size());
        if (name_[0] == '@') addr.sun_path[0] = '\0';
        auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    }
    ~NotifySocket() { ::close(fd_); }
    const std::string& name() const { return name_; }

    // Reads notices until `expected` arrives; everything read is kept in `seen`.
    bool wait_for(const std::string& expected, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[512];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) continue;
            seen.emplace_back(buf, static_cast<std::size_t>(n));
            if (seen.back() == expected) return true;
        }
        return false;
    }
    // Reads notices until `expected` arrives with a descriptor (FDSTORE=1): that descriptor, now
    // the test's; -1 when none came. Notices read meanwhile are kept in `seen`.
    int wait_for_descriptor(const std::string& expected, std::chrono::seconds deadline = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[512];
            iovec text{buf, sizeof buf};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &text;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
            if (n <= 0) continue;
            seen.emplace_back(buf, static_cast<std::size_t>(n));
            int passed = -1;
            if (const cmsghdr* c = CMSG_FIRSTHDR(&message); c && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
            if (seen.back() == expected && passed >= 0) return passed;
            if (passed >= 0) ::close(passed);
        }
        return -1;
    }
    std::vector<std::string> seen;

private:
    std::string name_;
    int fd_ = -1;
};

VelkdProcess::Options under_systemd(const NotifySocket& notify) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.env = {{"NOTIFY_SOCKET", notify.name()}, {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}};
    options.unset_env = {"MANAGERPID"};
    return options;
}

// Started by hand: readiness is to be told before anyone asks for /health.
TEST(ServiceNotify, ReadyOnceServingAndStoppingOnTerm) {
    TempDir dir;
    int run = 0;
    for (std::string name :
         {(dir.path() / "notify.sock").string(), "@velkd-test-notify-" + std::to_string(::getpid())}) {
        SCOPED_TRACE(name);
        NotifySocket notify(name);
        VelkdProcess daemon(dir.path() / ("install-" + std::to_string(++run)), under_systemd(notify));
        daemon.start();
        ASSERT_TRUE(notify.wait_for("READY=1")) << daemon.stderr_text();
        // Ready means serving: no wait for health first.
        auto health = http_get(daemon.port(), "/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_EQ(health.body, "ok");

        daemon.signal(SIGTERM);
        ASSERT_TRUE(notify.wait_for("STOPPING=1")) << daemon.stderr_text();
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon.stderr_text();
        EXPECT_EQ(std::count(notify.seen.begin(), notify.seen.end(), "READY=1"), 1);
    }
}

// What systemd tells the daemon about its unit stays with the daemon: the programs it runs do not
// take themselves for the service.
TEST(ServiceNotify, SessionsDoNotInheritTheUnitsEnvironment) {
    TempDir dir;
    NotifySocket notify((dir.path() / "notify.sock").string());
    auto options = under_systemd(notify);
    options.env["MANAGERPID"] = "1";
    options.env["WATCHDOG_USEC"] = "60000000";
    const auto daemon = start_healthy(dir.path() / "install", options);
    ASSERT_TRUE(notify.wait_for("READY=1")) << daemon->stderr_text();
    TypedClient client(daemon->port(), kTestToken);
    cm::CreateTask task;
    task.executor = wire::TaskExecutor(wire::task_executor::Shell{"env; echo env-listed"});
    task.working_dir = dir.path().string();
    task.schedule = wire::TaskSchedule(wire::task_schedule::OneShot{});
    client.send(task);
    std::string output;
    ASSERT_TRUE(wait_until(
        [&] {
            auto run = client.next<sm::TaskRunUpdated>({}, std::chrono::seconds(1));
            if (!run) return false;
            if (run->run.status == wire::TaskRunStatus::Completed && run->run.output) output = *run->run.output;
            return !output.empty();
        },
        std::chrono::seconds(60)))
        << daemon->stderr_text();
    EXPECT_NE(output.find("env-listed"), std::string::npos) << output;
    for (const char* name : {"NOTIFY_SOCKET=", "INVOCATION_ID=", "MANAGERPID=", "WATCHDOG_USEC="})
        EXPECT_EQ(output.find(name), std::string::npos) << name << " in\n" << output;
}

TEST(ServiceNotify, WatchdogPingsWhileServing) {
    TempDir dir;
    NotifySocket notify((dir.path() / "notify.sock").string());
    auto options = under_systemd(notify);
    // WatchdogSec=0.4: a ping at least every 200 ms. WATCHDOG_PID is left out, as systemd may.
    options.env["WATCHDOG_USEC"] = "400000";
    const auto daemon = start_healthy(dir.path() / "install", options);
    ASSERT_TRUE(notify.wait_for("READY=1")) << daemon->stderr_text();
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1")) << daemon->stderr_text();
    // And again: the pings go on while the daemon serves.
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1")) << daemon->stderr_text();
    EXPECT_EQ(http_get(daemon->port(), "/health").body, "ok");
    ASSERT_TRUE(notify.wait_for("WATCHDOG=1")) << daemon->stderr_text();
    EXPECT_EQ(daemon->stop(), 0) << daemon->stderr_text();
}

TEST(ServiceRestart, ClientRestartGoesThroughSystemctl) {
    struct Case {
        std::string name;
        std::string systemctl_tail;  // what the stand-in does after recording its arguments
        int daemon_status;
        std::string logged;
    };
    for (const auto& c : std::vector<Case>{
             {"queued", "exit 0\n", 0, "scheduling service restart via systemctl"},
             // A refused restart fails the run, so the unit's Restart=on-failure still brings it back.
             {"refused", "echo 'Unit velkd.service is masked.' >&2\nexit 1\n", 1,
              "systemctl --no-block restart velkd.service failed: Unit velkd.service is masked."},
         }) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir.path() / "bin");
        const fs::path recorded = dir.path() / "systemctl.args";
        write_file(dir.path() / "bin" / "systemctl",
                   "#!/bin/sh\nprintf '%s\\n' \"$*\" > '" + recorded.string() + "'\n" + c.systemctl_tail);
        fs::permissions(dir.path() / "bin" / "systemctl", fs::perms::owner_all);

        NotifySocket notify((dir.path() / "notify.sock").string());
        auto options = under_systemd(notify);
        options.env["PATH"] = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
        const auto daemon = start_healthy(dir.path() / "install", options);
        ASSERT_TRUE(notify.wait_for("READY=1")) << daemon->stderr_text();

        TypedClient client(daemon->port(), kTestToken);
        client.send(cm::RelayDaemonRestart{daemon->node_id()});
        auto ack = client.next<sm::DaemonRestartAck>();
        ASSERT_TRUE(ack) << daemon->stderr_text();
        EXPECT_TRUE(ack->ok);
        EXPECT_EQ(ack->message, "restarting");
        EXPECT_EQ(ack->node_id, daemon->node_id());

        ASSERT_TRUE(notify.wait_for("STOPPING=1")) << daemon->stderr_text();
        EXPECT_EQ(daemon->wait_exit(), c.daemon_status) << daemon->stderr_text();
        EXPECT_EQ(read_file(recorded), "--no-block restart velkd.service\n");
        EXPECT_NE(daemon->stderr_text().find(c.logged), std::string::npos) << daemon->stderr_text();
    }
}

TEST(ServiceRestart, ConsoleRestartStartsNewCopyWithoutSystemctl) {
    TempDir dir;
    fs::create_directories(dir.path() / "bin");
    const fs::path recorded = dir.path() / "systemctl.args";
    write_file(dir.path() / "bin" / "systemctl", "#!/bin/sh\necho \"$*\" > '" + recorded.string() + "'\n");
    fs::permissions(dir.path() / "bin" / "systemctl", fs::perms::owner_all);

    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.env["PATH"] = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
    options.unset_env = {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID"};
    const auto daemon = start_healthy(dir.path() / "install", options);
    const pid_t old_pid = daemon->pid();

    TypedClient client(daemon->port(), kTestToken);
    client.send(cm::RelayDaemonRestart{daemon->node_id()});
    auto ack = client.next<sm::DaemonRestartAck>();
    ASSERT_TRUE(ack) << daemon->stderr_text();
    EXPECT_TRUE(ack->ok) << ack->message;
    ASSERT_EQ(daemon->wait_exit(), 0) << daemon->stderr_text();

    // The replacement takes the same installation: its pid lands in the lock, and it serves.
    HeldProcess replacement;
    // Whatever fails below, no replacement outlives the test.
    struct Reaper {
        HeldProcess& held;
        ~Reaper() { held.signal(SIGKILL); }
    } reaper{replacement};
    ASSERT_TRUE(await_replacement(*daemon, old_pid, replacement, [&] {
        return http_get(daemon->port(), "/health").body == "ok";
    })) << daemon->stderr_text();
    ASSERT_TRUE(replacement.signal(SIGTERM));
    EXPECT_TRUE(replacement.wait_exit(std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(recorded));
}

// The port a listener listens on (0 when it is none).
int listening_port(int fd) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    int accepting = 0;
    socklen_t accepting_length = sizeof accepting;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &accepting_length) != 0 || !accepting)
        return 0;
    return ntohs(bound.sin_port);
}

// Under systemd the peer port's listener waits in the service manager's store: a restart through
// it hands that very listener to the next daemon, so the port is never free in between.
TEST(ServiceRestart, ThePeerListenerWaitsInTheServiceManagersStore) {
    TempDir dir;
    NotifySocket notify((dir.path() / "notify.sock").string());
    auto options = under_systemd(notify);
    const int peer_port = free_loopback_port();
    options.extra_config += "[cluster]\npeer_port = " + std::to_string(peer_port) + "\n";
    const auto daemon = start_healthy(dir.path() / "install", options);
    const int stored = notify.wait_for_descriptor("FDSTORE=1\nFDNAME=velkd-peer");
    ASSERT_GE(stored, 0) << daemon->stderr_text();
    EXPECT_EQ(listening_port(stored), peer_port);

    // Stopped for its restart: the store holds the port.
    ASSERT_EQ(daemon->stop(), 0) << daemon->stderr_text();
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(peer_port));
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ::close(other);

    // Started again, handed what the store holds.
    auto next =
        VelkdProcess::same_installation_with(*daemon, [&](VelkdProcess::Options& o) { o.handed_listener = stored; });
    start_healthy(*next);
    ::close(stored);
    EXPECT_TRUE(wait_until([&] {
        return next->stderr_text().find("peer listener handed over by the daemon this one replaces addr=0.0.0.0:" +
                                        std::to_string(peer_port)) != std::string::npos;
    })) << next->stderr_text();
    EXPECT_NE(next->stderr_text().find("peer server listening addr=0.0.0.0:" + std::to_string(peer_port)),
              std::string::npos);
    EXPECT_EQ(next->stop(), 0) << next->stderr_text();
}

}  // namespace
}  // namespace velk::test
