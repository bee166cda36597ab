// A real velkd attacked as an idle-socket flooder, a client that never reads, a careless user
// with odd paths and config files: it stays responsive, bounded and quiet about its secrets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

constexpr const char* kHardeningToken = "hardening-e2e-token";

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM), 0 when unreadable.
long status_kb(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

std::size_t occurrences_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A TOML config value of the file, e.g. top-level `token`.
std::optional<std::string> toml_string(const std::string& text, const std::string& key) {
    std::regex re("(^|\\n)" + key + " = \"([^\"]*)\"");
    std::smatch m;
    if (!std::regex_search(text, m, re)) return std::nullopt;
    return m[2].str();
}

class Hardening : public DaemonTest {
protected:
    void start(VelkdProcess::Options opts = {}) {
        opts.extra_config = std::string("token = \"") + kHardeningToken + "\"\naudit_log_path = \"" +
                            (dir.path() / "audit.log").string() + "\"\n" + opts.extra_config;
        start_daemon(opts);
    }

    std::unique_ptr<TypedClient> authed(const std::string& token = kHardeningToken) {
        auto c = std::make_unique<TypedClient>(daemon->port(), Scripted{});
        EXPECT_TRUE(accepts(*c, token));
        return c;
    }
    // Whether `c` is let in with `token`.
    static bool accepts(TypedClient& c, const std::string& token) {
        cm::Auth auth;
        auth.token = token;
        auto reply = c.auth(auth);
        return reply && reply->success;
    }
};

// Idle TCP connections that never send a request cannot lock out real clients, even past the
// process's descriptor limit.
TEST_F(Hardening, IdleConnectionsLeaveHealthAndAuthenticatedClientsResponsive) {
    VelkdProcess::Options opts;
    opts.max_open_files = 1024;
    start(opts);

    const std::vector<int> idle = open_silent_connections(daemon->port(), 2000);

    EXPECT_TRUE(wait_until(
        [&] {
            try {
                auto r = http_get(daemon->port(), "/health");
                return r.status == 200 && r.body == "ok";
            } catch (const std::exception&) {
                return false;
            }
        },
        30s));
    auto c = authed();
    c->send(kListSessions);
    EXPECT_TRUE(c->read_until<sm::SessionList>(30s));
    EXPECT_TRUE(daemon->running());
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(daemon->stop(), 0);
}

// A clean stop while an authenticated client is connected exits 0, every time.
TEST_F(Hardening, StopWithAConnectedClientExitsZero) {
    start();
    auto config = daemon->config_path();
    for (int round = 0; round < 20; ++round) {
        auto c = authed();
        c->send(kListSessions);
        ASSERT_TRUE(c->read_until<sm::SessionList>(30s)) << "round " << round;
        EXPECT_EQ(daemon->stop(), 0) << "round " << round;
        c.reset();
        ASSERT_NO_FATAL_FAILURE(restart_daemon());
    }
}

// A client that asks for replies and does not read cannot grow the daemon: past its budget its
// large answers are refused and it is read no further; its small ones wait for it, every one
// answered once it reads.
TEST_F(Hardening, NonReadingClientCannotGrowTheDaemonPastItsBound) {
    // A directory whose listing is about 2 MB of JSON.
    TempDir big;
    for (int i = 0; i < 12000; ++i) {
        std::ofstream(big.path() / ("a-rather-long-file-name-to-make-each-entry-bigger-" + std::to_string(i)));
    }
    // And one whose listing is about 1 kB.
    TempDir small;
    for (int i = 0; i < 10; ++i) std::ofstream(small.path() / ("a-file-name-of-some-length-" + std::to_string(i)));
    start();
    const long base_kb = status_kb(daemon->pid(), "VmRSS");
    ::signal(SIGPIPE, SIG_IGN);  // the daemon may cut us off while we still send
    const struct {
        const char* what;
        cm::FsList request;
        int count;
        const char* limit;  // the field of the log line that names the bound; none: refused, not cut
        // Whether the client then reads: the count is bounded where the writer takes what waits,
        // after a send went out; the bytes as soon as they are queued.
        bool reads_later;
    } cases[] = {
        {"large replies", cm::FsList{big.path().string(), std::nullopt}, 300, nullptr, false},
        {"many small replies", cm::FsList{small.path().string(), std::nullopt}, 6000, nullptr, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A small receive buffer: what the client does not read soon waits in the daemon.
        auto c = std::make_unique<TypedClient>(daemon->port(), kHardeningToken, "silent", 4096);
        c->frames().pause_reading(true);
        const std::string request = wire::serialize_client_message(k.request);
        try {
            for (int i = 0; i < k.count; ++i) c->frames().send_text(request);  // encoded once, sent as fast as it goes
        } catch (const std::exception&) {
        }
        if (k.reads_later) {
            // The replies wait for the client until the daemon reads no more of its requests: what is
            // left of them, the project list last, stays unread in the daemon's socket.
            c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
            std::size_t last_unread = 0;
            EXPECT_TRUE(wait_until(
                [&] {
                    const int port = daemon->port();
                    const auto unread = tcp_unread_bytes([&](int local, int) { return local == port; });
                    const auto replies = tcp_unread_bytes([&](int, int remote) { return remote == port; });
                    return unread > 0 && replies > 0 && std::exchange(last_unread, unread) == unread;
                },
                120s));
            c->frames().pause_reading(false);
            // Held at its budget rather than cut off: once it reads, every request is answered.
            EXPECT_TRUE(c->read_until<sm::ProjectList>(120s)) << "the last request went unanswered";
            continue;
        }
        if (!k.limit) {
            EXPECT_TRUE(wait_until(
                [&] { return daemon->stderr_text().find("no room for an answer: refused") != std::string::npos; },
                120s));
            continue;
        }
        EXPECT_TRUE(wait_until(
            [&] {
                const auto log = daemon->stderr_text();
                const auto at = log.find("client exceeded its outbound limit");
                return at != std::string::npos && log.find(k.limit, at) != std::string::npos;
            },
            120s));
        EXPECT_TRUE(c->frames().wait_ended(60s)) << "the client is cut off, not left waiting";
    }
    const long peak_kb = status_kb(daemon->pid(), "VmHWM");
    EXPECT_LT(peak_kb - base_kb, 1024 * 1024) << "peak " << peak_kb << " kB, base " << base_kb << " kB";
    EXPECT_TRUE(daemon->running());
    auto other = authed();
    other->send(kListSessions);
    EXPECT_TRUE(other->read_until<sm::SessionList>(30s));
}

// A large message is not held in several copies while it is read and decoded.
TEST_F(Hardening, LargeMessageCostsLittleMoreThanItsSize) {
    start();
    const long base_kb = status_kb(daemon->pid(), "VmHWM");
    auto c = authed();
    constexpr std::size_t kData = 200u << 20;
    // Its text is the input it carries (the request named it "data", a member send_input does not
    // have, and was refused as soon as that was read).
    cm::SendInput input;
    input.session_id = Uuid::parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");
    input.input.assign(kData, 'x');
    c->send(input);
    std::string().swap(input.input);
    // Decoded and answered: the next request is served after it.
    c->send(kListSessions);
    ASSERT_TRUE(c->read_until<sm::SessionList>(120s));
    const long peak_kb = status_kb(daemon->pid(), "VmHWM");
    std::cerr << "peak growth for a " << (kData >> 20) << " MiB message: " << (peak_kb - base_kb) / 1024 << " MiB\n";
    EXPECT_LT(peak_kb - base_kb, static_cast<long>(kData / 1024) * 5 / 2)
        << "peak " << peak_kb << " kB, base " << base_kb << " kB";
    EXPECT_TRUE(daemon->running());
}

// Deleting config.toml under a running daemon brings it back with the same secrets; an edited
// cluster token is live at once, a changed port is reported as needing a restart.
TEST_F(Hardening, ConfigWatcherKeepsSecretsAndAppliesClusterToken) {
    start();
    ASSERT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("config watcher started") != std::string::npos; }, 30s));
    const std::string before = read_file(daemon->config_path());
    const auto token = toml_string(before, "token");
    const auto cluster_token = toml_string(before, "cluster_token");
    const auto ssh_key = toml_string(before, "ssh_secret_key");
    ASSERT_TRUE(token && cluster_token && ssh_key) << before;

    fs::remove(daemon->config_path());
    ASSERT_TRUE(wait_until([&] { return fs::exists(daemon->config_path()); }, 30s));
    std::string after;
    ASSERT_TRUE(wait_until(
        [&] {
            after = read_file(daemon->config_path());
            return toml_string(after, "token").has_value();
        },
        30s));
    EXPECT_EQ(toml_string(after, "token"), token);
    EXPECT_EQ(toml_string(after, "cluster_token"), cluster_token);
    EXPECT_EQ(toml_string(after, "ssh_secret_key"), ssh_key);
    EXPECT_NE(after.find("bind = \"127.0.0.1\""), std::string::npos) << after;

    // A new cluster token authenticates at once.
    std::string edited =
        std::regex_replace(after, std::regex("cluster_token = \"[^\"]*\""), "cluster_token = \"edited-cluster-token\"");
    write_file(daemon->config_path(), edited);
    EXPECT_TRUE(wait_until(
        [&] { return daemon->stderr_text().find("cluster_token changed - applying live update") != std::string::npos; },
        30s));
    EXPECT_TRUE(wait_until(
        [&] {
            TypedClient c(daemon->port(), Scripted{});
            return accepts(c, "edited-cluster-token");
        },
        30s));

    const int new_port = free_loopback_port();
    write_file(daemon->config_path(),
               std::regex_replace(edited, std::regex("\nport = [0-9]+"), "\nport = " + std::to_string(new_port)));
    EXPECT_TRUE(wait_until(
        [&] {
            return daemon->stderr_text().find("config change: `port` changed - restart required") != std::string::npos;
        },
        30s));
    EXPECT_EQ(http_get(daemon->port(), "/health").body, "ok");  // still on the old port
    EXPECT_EQ(daemon->stderr_text().find(*token), std::string::npos);
}

// An empty token refuses to start, naming the key.
TEST_F(Hardening, EmptyTokenRefusesToStart) {
    write_file(dir.path() / "config.toml",
               "bind = \"127.0.0.1\"\nport = " + std::to_string(free_loopback_port()) + "\ntoken = \"\"\n");
    VelkdProcess::Options opts;
    opts.write_config = false;
    const RefusedStart run = start_refused(dir.path(), opts);
    // Every failed start ends with 1; a crash would end otherwise.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("`token`"), std::string::npos) << run.err;
}

// A duplicated token line makes the start fail without quoting the token.
TEST_F(Hardening, ConfigErrorsDoNotPrintSecrets) {
    write_file(dir.path() / "config.toml",
               "bind = \"127.0.0.1\"\ntoken = \"very-secret-value-1\"\n"
               "token = \"very-secret-value-2\"\n");
    VelkdProcess::Options opts;
    opts.write_config = false;
    const RefusedStart run = start_refused(dir.path(), opts);
    EXPECT_EQ(run.status, 1);
    const auto err = run.err + run.out;
    EXPECT_NE(err.find("duplicate key `token`"), std::string::npos) << err;
    EXPECT_EQ(err.find("very-secret-value"), std::string::npos) << err;
}

// /notifications needs the bearer token, counts failures like /ws, and the audit log is private.
TEST_F(Hardening, NotificationsNeedTheTokenAndFailuresAreCounted) {
    start();
    EXPECT_EQ(http_get(daemon->port(), "/notifications").status, 401);
    EXPECT_EQ(http_request(daemon->port(), "GET", "/notifications", {{"Authorization", "Bearer "}}).status, 401);
    EXPECT_EQ(http_request(daemon->port(), "GET", "/notifications",
                           {{"Authorization", std::string("Bearer ") + kHardeningToken}})
                  .status,
              200);
    for (int i = 0; i < 12; ++i)
        http_request(daemon->port(), "GET", "/notifications", {{"Authorization", "Bearer wrong"}});
    // Blocked now, even with the right token, on both doors.
    EXPECT_EQ(http_request(daemon->port(), "GET", "/notifications",
                           {{"Authorization", std::string("Bearer ") + kHardeningToken}})
                  .status,
              429);
    TypedClient c(daemon->port(), Scripted{});
    cm::Auth auth;
    auth.token = kHardeningToken;
    c.send(auth);
    auto m = c.read(10s);
    EXPECT_FALSE(m) << wire::serialize_server_message(*m);

    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "audit.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(dir.path() / "audit.log").find("auth_failure"), std::string::npos);
}

// The first frame must be the auth text: a ping or a binary frame ends the connection at once,
// long before the authentication deadline.
TEST_F(Hardening, ANonTextFirstFrameEndsTheConnection) {
    start();
    for (bool ping : {true, false}) {
        WsTestClient c(daemon->port(), Scripted{});
        if (ping)
            c.send_ping();
        else
            c.send_binary("\x01\x02");
        EXPECT_TRUE(c.wait_ended(20s)) << (ping ? "ping" : "binary");
    }
    EXPECT_TRUE(
        wait_until([&] { return occurrences_of(daemon->stderr_text(), "auth failed: no message received") == 2; }));
    EXPECT_EQ(daemon->stderr_text().find("auth timeout"), std::string::npos);
}

// /clients answers wrong tokens as /notifications does: counted, blocked after ten, audited.
TEST_F(Hardening, ClientDownloadsLimitAndAuditWrongTokens) {
    start();
    std::vector<int> statuses;
    for (int i = 0; i < 30; ++i)
        statuses.push_back(
            http_request(daemon->port(), "GET", "/clients/cli/linux-x64", {{"Authorization", "Bearer wrong"}}).status);
    EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 10, 401), 10);
    EXPECT_EQ(std::count(statuses.begin() + 10, statuses.end(), 429), 20);
    EXPECT_EQ(
        http_request(daemon->port(), "GET", "/clients/cli/linux-x64?token=" + std::string(kHardeningToken)).status,
        429);
    ASSERT_TRUE(
        wait_until([&] { return read_file(dir.path() / "audit.log").find("auth_rate_limited") != std::string::npos; }));
    EXPECT_NE(read_file(dir.path() / "audit.log").find("auth_failure"), std::string::npos);
}

// Names that are not UTF-8 reach clients as valid text with U+FFFD in their place.
TEST_F(Hardening, NonUtf8NamesBecomeValidText) {
    start();
    TempDir listed;
    fs::create_directory(listed.path() / "bad\xff\xfe-name");
    auto c = authed();
    c->send(cm::ListDirectory{listed.path().string()});
    auto reply = c->read_until<sm::DirectoryListing>(30s);
    ASSERT_TRUE(reply);
    // The whole message as sent (the codec reads each frame back to its very text).
    const std::string sent = wire::serialize_server_message(*reply);
    EXPECT_TRUE(valid_utf8(sent));
    EXPECT_NE(std::find_if(
                  reply->entries.begin(), reply->entries.end(),
                  [](const std::string& e) { return e.find("bad\xEF\xBF\xBD\xEF\xBF\xBD-name") != std::string::npos; }),
              reply->entries.end())
        << sent;
}

// A NUL inside a path is refused instead of cutting the path short.
TEST_F(Hardening, PathsWithNulAreRefused) {
    start();
    TempDir work;
    fs::create_directory(work.path() / "sub");
    auto c = authed();
    const std::string nul_path = work.path().string() + std::string("\0/sub", 5);
    c->send(cm::ListDirectory{nul_path});
    auto reply = c->read_until<sm::Error>(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message, "invalid path: contains a NUL character");

    c->send(cm::FsList{nul_path, std::nullopt});
    auto fs_reply = c->read_until<sm::FsError>(30s);
    ASSERT_TRUE(fs_reply);
    EXPECT_EQ(fs_reply->message, "invalid path: contains a NUL character");

    cm::NewSession spawn;
    spawn.working_dir = nul_path;
    spawn.mode = wire::SessionMode::Pty;
    spawn.name = "nul";
    spawn.command = "/bin/sh";
    c->send(spawn);
    auto failed = c->read_until<sm::Error>(60s);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->message.find("NUL"), std::string::npos) << failed->message;
}

// Control characters from clients reach the log only as escapes.
TEST_F(Hardening, ClientTextIsEscapedInTheLog) {
    start();
    auto c = authed();
    c->frames().send_close(4000, "a\r\x1b[2Jb\x07");
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("client sent Close frame") != std::string::npos; }, 30s));
    auto text = daemon->stderr_text();
    auto line_start = text.rfind('\n', text.find("client sent Close frame"));
    auto line = text.substr(line_start + 1, text.find('\n', line_start + 1) - line_start - 1);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x07'), std::string::npos) << line;
    EXPECT_NE(line.find("a\\r\\u{1b}[2Jb\\u{7}"), std::string::npos) << line;
}

// Test seams live in the test build of the daemon only: the shipped one reads none of their
// variables (one of them added trust roots).
TEST(ShippedDaemon, ReadsNoTestSeam) {
    const std::string image = read_file(VELKD_BINARY);
    ASSERT_GT(image.size(), 1000000u);
    for (const char* seam : {"VELKD_TEST_", "VELK_MIGRATION_CRASH_AFTER_WRITES"})
        EXPECT_EQ(image.find(seam), std::string::npos) << seam;
}

}  // namespace
}  // namespace velk::test
