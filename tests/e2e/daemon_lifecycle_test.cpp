// velkd as a process: version, serving, routes, stop and the single-instance lock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "e2e/running_daemon.hpp"
#include "platform/priority.hpp"
#include "support/database_damage.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

TEST(VelkdVersion, PrintsVersionForEitherFlagAnywhere) {
    TempDir dir;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--config", "x.toml", "-V"}, {"migrate-layout", "--version"}}) {
        auto r = run_velkd(args, dir.path());
        EXPECT_EQ(r.status, 0) << args.front();
        EXPECT_EQ(r.out, "velkd " VELK_VERSION "\n") << args.front();
    }
}

TEST_F(RunningDaemon, HealthAnswersOkWithCorsHeaders) {
    auto r = http_request(daemon->port(), "GET", "/health", {{"Origin", "https://example.org"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-expose-headers"), "*");
    EXPECT_NE(r.header("vary").find("origin"), std::string::npos);
}

TEST_F(RunningDaemon, IdentifyAnswersNameAndVersion) {
    auto r = http_get(daemon->port(), "/identify");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.header("content-type").find("application/json"), std::string::npos);
    EXPECT_EQ(r.body.front(), '{');
    EXPECT_NE(r.body.find("\"version\":\"" VELK_VERSION "\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"name\":\""), std::string::npos) << r.body;
}

TEST_F(RunningDaemon, MethodsAndUnknownPaths) {
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{
             {"POST", "/health", 405, ""},
             {"DELETE", "/identify", 405, ""},
             {"GET", "/nope", 404, ""},
             {"GET", "/clients/app", 404, ""},
             {"HEAD", "/health", 200, ""},
         }) {
        auto r = http_request(daemon->port(), c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*") << c.method << " " << c.path;
        if (c.status == 405) {
            EXPECT_EQ(r.header("allow"), "GET,HEAD");
        }
    }
    // HEAD keeps the length the GET answer has.
    EXPECT_EQ(http_request(daemon->port(), "HEAD", "/health").header("content-length"), "2");
}

TEST_F(RunningDaemon, PreflightIsAnsweredOnAnyPathWithoutToken) {
    for (std::string path : {"/metrics", "/nowhere"}) {
        auto r = http_request(daemon->port(), "OPTIONS", path,
                              {{"Origin", "https://example.org"},
                               {"Access-Control-Request-Method", "GET"},
                               {"Access-Control-Request-Headers", "authorization"}});
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.header("access-control-allow-origin"), "*");
        EXPECT_EQ(r.header("access-control-allow-methods"), "*");
        EXPECT_EQ(r.header("access-control-allow-headers"), "*");
        EXPECT_TRUE(r.header("access-control-allow-credentials").empty());
    }
}

// The nice value of one thread, from its stat line (the name may hold spaces and parentheses).
int thread_nice(const fs::path& task) {
    std::ifstream in(task / "stat");
    std::string line;
    std::getline(in, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 17; ++i) rest >> field;  // state is field 3, nice field 19
    return std::stoi(field);
}

TEST_F(RunningDaemon, EveryThreadRunsAtTheRaisedPriority) {
    const auto err = daemon->stderr_text();
    if (err.find("could not raise CPU priority") != std::string::npos)
        GTEST_SKIP() << "no right to raise priority here";
    ASSERT_NE(err.find("raised CPU priority"), std::string::npos) << err;
    int threads = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        EXPECT_EQ(thread_nice(task.path()), platform::kDaemonNice) << name;
        ++threads;
    }
    EXPECT_GT(threads, 1);
}

// Under an affinity (or a container's cpuset) of three processors the daemon runs as on a
// three-processor machine: its busy pools get three threads, not one for each of the host's.
// The main runtime runs on the process's own thread, whatever the processors; the connection
// loops come with the connections, up to as many as it may run on.
TEST(VelkdStartup, BusyPoolsAreSizedByTheProcessorsItMayRunOn) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu)
        if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
    if (cpus.size() < 3 || std::thread::hardware_concurrency() <= 3) GTEST_SKIP() << "needs more than three processors";
    TempDir dir;
    VelkdProcess::Options options;
    options.cpus = cpus;
    const auto daemon = start_healthy(dir.path(), options);
    std::map<std::string, int> threads;
    const auto look = [&] {
        threads.clear();
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            ++threads[name];
        }
    };
    const auto names = [&] {
        std::string text;
        for (const auto& [name, n] : threads) text += name + " x" + std::to_string(n) + "; ";
        return text;
    };
    look();
    EXPECT_EQ(threads.count("velk-main"), 0u) << names();
    // Each connection is served on a loop of its own while there are fewer loops than processors.
    std::vector<int> held;
    for (int i = 0; i < 5; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(daemon->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        held.push_back(fd);
    }
    EXPECT_TRUE(wait_until([&] { return look(), threads["velk-conn"] == 3; }, std::chrono::seconds(10))) << names();
    look();
    EXPECT_EQ(threads["velk-conn"], 3) << names();
    EXPECT_LE(threads["velk-watch"], 2) << names();
    for (const int fd : held) ::close(fd);
    EXPECT_EQ(daemon->stop(), 0);
}

// At rest the daemon keeps no thread that would only wait: multicast DNS with no interface to
// use (the fixture names none) starts none, the allocator keeps no thread of its own (the host
// sampler's returns freed pages), and the main runtime runs on the process's own thread.
TEST_F(RunningDaemon, NoThreadWaitsForWorkItCannotHave) {
    std::map<std::string, int> threads;
    const auto look = [&] {
        threads.clear();
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(daemon->pid()) + "/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            ++threads[name];
        }
    };
    look();
    for (const char* name : {"velk-mdns", "velk-main", "jemalloc_bg_thd"}) EXPECT_EQ(threads.count(name), 0u) << name;
    EXPECT_EQ(threads["velk-metrics"], 1);
    // The pool's threads beyond its lasting one end once the start's blocking calls are done.
    EXPECT_TRUE(wait_until([&] { return look(), threads["velk-pool"] == 1; }));
}

TEST_F(RunningDaemon, SigtermStopsCleanlyAndReleasesTheLock) {
    auto lock = daemon->data_dir() / "velkd.lock";
    EXPECT_EQ(read_file(lock), std::to_string(daemon->pid()));
    EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(daemon->stop(), 0);
    auto err = daemon->stderr_text();
    EXPECT_NE(err.find("SIGTERM received, shutting down"), std::string::npos) << err;
    EXPECT_NE(err.find("drain complete, shutting down"), std::string::npos) << err;
    EXPECT_NE(err.find("daemon stopped"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(fs::exists(daemon->data_dir() / "velkd.log"));
}

TEST_F(RunningDaemon, SigintStopsToo) {
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait_exit(), 0);
    EXPECT_NE(daemon->stderr_text().find("daemon stopped"), std::string::npos);
}

TEST_F(RunningDaemon, SecondInstanceTakesOverFromTheFirst) {
    // Started by hand: the holder answers /health on the same port until the newcomer has killed
    // it, so a health check alone would not tell which one serves.
    auto second = VelkdProcess::same_installation(*daemon);
    second->start();
    // The newcomer kills the verified holder, then serves on the same port.
    EXPECT_EQ(daemon->wait_exit(), 128 + SIGKILL);
    ASSERT_TRUE(second->wait_healthy()) << second->stderr_text();
    auto err = second->stderr_text();
    EXPECT_NE(err.find("killing previous velkd instance to take over"), std::string::npos) << err;
    EXPECT_NE(err.find("other_pid=" + std::to_string(daemon->pid())), std::string::npos) << err;
    EXPECT_EQ(read_file(second->data_dir() / "velkd.lock"), std::to_string(second->pid()));
    EXPECT_EQ(second->stop(), 0);
}

TEST(VelkdStartup, InstallationsSideBySide) {
    TempDir a, b;
    const auto first = start_healthy(a.path());
    const auto second = start_healthy(b.path());
    EXPECT_TRUE(first->running());
    EXPECT_TRUE(fs::exists(a.path() / "data" / "velkd.lock"));
    EXPECT_TRUE(fs::exists(b.path() / "data" / "velkd.lock"));
    EXPECT_EQ(first->stop(), 0);
    EXPECT_EQ(second->stop(), 0);
}

TEST(VelkdStartup, InvalidListenAddressFailsAndReleasesTheLock) {
    for (std::string bind : {"localhost", "::", ""}) {
        TempDir dir;
        // A free peer port: the default one may belong to a daemon of another test.
        write_file(dir.path() / "config.toml", "bind = \"" + bind + "\"\nport = 9178\n[cluster]\npeer_port = " +
                                                   std::to_string(free_loopback_port()) + "\n");
        const RefusedStart run = start_refused(dir.path());
        EXPECT_EQ(run.status, 1) << bind;
        EXPECT_NE(run.err.find("Error: invalid listen address"), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir.path() / "data" / "velkd.lock")) << bind;
    }
}

// A data.sqlite3 damaged on disk stops the start with one line that names it; it is neither
// taken for a fresh database nor written to.
TEST(VelkdStartup, ADamagedDatabaseStopsTheStartAndIsLeftAsItIs) {
    TempDir dir;
    const auto daemon = start_healthy(dir.path());
    ASSERT_EQ(daemon->stop(), 0);
    const fs::path db = daemon->data_dir() / "data.sqlite3";
    overwrite_table_root_page(db, "metadata");
    const std::string before = read_file(db);

    const auto again = VelkdProcess::same_installation(*daemon);
    const RefusedStart run = start_refused(*again);
    EXPECT_EQ(run.status, 1);
    const auto& err = run.err;
    EXPECT_NE(
        err.find("Error: failed to read the schema version of " + db.string() + ": database disk image is malformed\n"),
        std::string::npos)
        << err;
    EXPECT_EQ(err.find("fresh database"), std::string::npos) << err;
    EXPECT_TRUE(read_file(db) == before) << "the damaged file was written to";
}

// A data.sqlite3 that is no database at all stops the start the same way: one line that names it.
TEST(VelkdStartup, AFileThatIsNoDatabaseStopsTheStartWithOneLineNamingIt) {
    TempDir dir;
    const auto daemon = start_healthy(dir.path());
    ASSERT_EQ(daemon->stop(), 0);
    const fs::path db = daemon->data_dir() / "data.sqlite3";
    for (const char* side : {"-wal", "-shm"}) fs::remove(db.string() + side);
    const std::string garbage(4096, 'x');
    write_file(db, garbage);

    const auto again = VelkdProcess::same_installation(*daemon);
    const RefusedStart run = start_refused(*again);
    EXPECT_EQ(run.status, 1);
    const std::string line = "Error: failed to set WAL journal mode of " + db.string() + ": file is not a database\n";
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Error: "), run.err.rfind("Error: ")) << run.err;
    EXPECT_TRUE(read_file(db) == garbage) << "the file was written to";
    // The log file has it too, written before the process ended.
    EXPECT_NE(read_file(again->data_dir() / "velkd.log").find(line), std::string::npos);
}

TEST(VelkdStartup, FilterEnvironmentVariableWinsOverLogFilter) {
    struct Case {
        std::optional<std::string> env;  // nullopt: unset
        bool debug_lines;
        bool info_lines;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, true, true}, {"", false, false}, {"warn", false, false}}) {
        TempDir dir;
        VelkdProcess::Options options;
        options.extra_config = "log_filter = \"debug\"\n";
        if (c.env) {
            options.env["SPDLOG_LEVEL"] = *c.env;
        } else {
            options.unset_env.push_back("SPDLOG_LEVEL");
        }
        const auto daemon = start_healthy(dir.path(), options);
        EXPECT_EQ(daemon->stop(), 0);
        auto err = daemon->stderr_text();
        EXPECT_EQ(err.find("DEBUG velk_daemon::instance_lock: instance lock released") != std::string::npos,
                  c.debug_lines)
            << err;
        EXPECT_EQ(err.find("daemon stopped") != std::string::npos, c.info_lines) << err;
        // The log file gets the same lines, without colour.
        auto log = read_file(dir.path() / "data" / "velkd.log");
        EXPECT_EQ(log.find("daemon stopped") != std::string::npos, c.info_lines);
        EXPECT_EQ(log.find("\x1b["), std::string::npos);
    }
}

}  // namespace
}  // namespace velk::test
