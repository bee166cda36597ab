// Three real velkd processes, each on its own loopback address, are formed into a cluster by
// adoption and then steered from one of them: rename, status everywhere, a node's metrics
// history, its stored commands and session defaults, TLS set-up through the velk tool, removal
// and a relayed restart. Refused adoptions change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <set>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/tls_cert.hpp"
#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

struct Member {
    std::string name;
    std::string host;
    fs::path dir;
    VelkdProcess* process = nullptr;  // the process the test started
    // The pid now serving: a restart replaces the process the test started.
    pid_t pid = 0;
    HeldProcess replacement;  // the serving process once a restart replaced the test's own
    std::string id;
    int peer_port = 0;
    std::string token;  // the cluster token it started with

    std::string secret() const { return "adopt-secret-" + name; }
    int port() const { return process->port(); }
    pid_t lock_pid() const { return process->lock_pid(); }
    bool healthy() const {
        try {
            auto r = http_request(port(), "GET", "/health", {}, host);
            return r.status == 200 && r.body == "ok";
        } catch (const std::exception&) {
            return false;
        }
    }
};

class ClusterAdminE2e : public ::testing::Test {
protected:
    ClusterAdminE2e() : cluster_(options()) {}
    TestCluster::Options options() {
        TestCluster::Options o;
        o.token = kTestToken;
        // Plain daemons, each on its own loopback address, until one adopts the others.
        o.clustered = false;
        o.bind_own_address = true;
        for (const char* name : {"a", "b", "c"})
            o.node_config.push_back("user_secret = " + toml_quoted(std::string("adopt-secret-") + name));
        write_tool("exit 1");
        const char* path = std::getenv("PATH");
        o.env["PATH"] = tools_.path().string() + ":" + (path ? path : "/usr/bin:/bin");
        return o;
    }
    void SetUp() override {
        const std::array<const char*, 3> names{"a", "b", "c"};
        // A trusts the test certificate; the others know no such authority.
        write_file(certs_.path() / "ca.pem", cert_.cert_pem);
        const std::array<std::map<std::string, std::string>, 3> env{{
            {{"SSL_CERT_FILE", (certs_.path() / "ca.pem").string()}},
            // Sessions of B's node commands end after a while.
            {{"VELKD_NODE_COMMAND_TIMEOUT_SECS", "15"}},
            {},
        }};
        for (int i = 0; i < 3; ++i) {
            auto& m = members_[i];
            m.name = names[i];
            m.host = cluster_.node(i).peer_host;
            m.dir = cluster_.node(i).dir->path();
            cluster_.start(i, env[i]);
            m.process = &cluster_.process(i);
        }
        for (auto& m : members_) {
            ASSERT_TRUE(m.process->wait_healthy());
            m.pid = m.process->pid();
            const auto stored = config(m);
            m.id = stored.node_id;
            m.peer_port = stored.peer_port;
            ASSERT_TRUE(stored.cluster_token) << m.name;
            m.token = *stored.cluster_token;
        }
    }

    void TearDown() override {
        // A restarted daemon writes only to its log file (the cluster prints each first process's
        // output itself).
        if (HasFailure())
            for (auto& m : members_) {
                if (!m.process) continue;
                std::string log;
                try {
                    log = read_file(m.process->data_dir() / "velkd.log");
                } catch (const std::exception&) {
                }
                std::fprintf(stderr, "velkd %s log:\n%s\n", m.name.c_str(),
                             log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
            }
        // Processes started by a restart are not the test's children.
        for (auto& m : members_) m.replacement.signal(SIGTERM);
        for (auto& m : members_) m.replacement.stop();
    }

    // A velk tool whose certificate command fails, telling the command line it was given, and
    // which runs `otherwise` for anything else. Replaced whole, as the daemons may be running it.
    void write_tool(const std::string& otherwise) {
        const fs::path next = tools_.path() / "velk.next";
        write_file(next,
                   "#!/bin/sh\nif [ \"$1\" = cert ]; then echo \"cert-args: $*\" >&2; exit 3; fi\n" + otherwise + "\n");
        fs::permissions(next, fs::perms::owner_all);
        fs::rename(next, tools_.path() / "velk");
    }

    Member& a() { return members_[0]; }
    Member& b() { return members_[1]; }
    Member& c() { return members_[2]; }

    std::unique_ptr<TypedClient> connect(const Member& m) {
        return std::make_unique<TypedClient>(m.port(), kTestToken, "admin-test", 0, m.host);
    }
    // The reply of type T to `request` on a fresh client of m (a test failure when none comes).
    template <typename T>
    T ask(const Member& m, const wire::ClientMessage& request, std::chrono::milliseconds deadline = 30s) {
        auto client = connect(m);
        client->send(request);
        auto reply = client->next<T>({}, deadline);
        EXPECT_TRUE(reply) << "no answer from " << m.name << " for " << wire::serialize_client_message(request);
        return reply.value_or(T{});
    }
    wire::ClusterInfo status(const Member& m) {
        return ask<sm::ClusterStatus>(m, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus)).cluster;
    }
    sm::ClusterConfig config(const Member& m) {
        return ask<sm::ClusterConfig>(m, wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    }
    // The connected peers m sees, by id, with their display names.
    std::map<std::string, std::string> connected_peers(const Member& m) {
        std::map<std::string, std::string> out;
        for (const auto& p : status(m).peers)
            if (p.connected) out[p.id.to_string()] = p.display_name.value_or("");
        return out;
    }
    sm::ClusterActionAck ack(const Member& m, const wire::ClientMessage& request) {
        return ask<sm::ClusterActionAck>(m, request, 120s);
    }
    cm::AdoptNode adopt(Member& into, Member& remote, const std::string& secret,
                        const std::vector<std::string>& peers) {
        cm::AdoptNode m;
        m.remote_ip = remote.host;
        m.remote_port = static_cast<std::uint16_t>(remote.port());
        m.auth_credential = secret;
        m.our_advertise_address = into.host + ":" + std::to_string(into.peer_port);
        m.our_peers = peers;
        return m;
    }
    // An adoption of whatever listens at `ip`:`port`, which never gets as far as a restart here.
    static cm::AdoptNode adopt_at(const std::string& ip, int port, const std::string& secret) {
        cm::AdoptNode m;
        m.remote_ip = ip;
        m.remote_port = static_cast<std::uint16_t>(port);
        m.auth_credential = secret;
        m.our_advertise_address = "127.0.0.1:1";
        return m;
    }
    // Waits for `m` to come back under a new process after a restart it announced.
    void expect_restarted(Member& m) {
        const pid_t old = m.pid;
        ASSERT_TRUE(wait_until([&] { return m.lock_pid() != old && m.lock_pid() != 0 && m.healthy(); }, 90s))
            << m.name << " did not come back";
        m.pid = m.lock_pid();
        m.replacement = HeldProcess(m.pid, m.process->config_path().string());
        ASSERT_TRUE(m.replacement) << m.name << " came back as another program";
    }
    std::string peer_address(const Member& m) const { return m.host + ":" + std::to_string(m.peer_port); }
    // Whether the screen of `session_id` on its node `m` shows `expect`.
    bool screen_shows(const Member& m, const Uuid& session_id, const std::string& expect, std::string& seen) {
        return wait_until(
            [&] {
                cm::GetSessionHistory history;
                history.session_id = session_id;
                seen.clear();
                for (const auto& line : ask<sm::SessionHistory>(m, history).lines) seen += line + "\n";
                return seen.find(expect) != std::string::npos;
            },
            30s);
    }

    const SystemTime started_ = now_utc();
    SelfSignedCert cert_ = make_self_signed_cert();
    TempDir certs_;
    TempDir tools_;  // before the cluster, whose options name it
    TestCluster cluster_;
    std::array<Member, 3> members_;
};

TEST_F(ClusterAdminE2e, RefusedAdoptionsChangeNothing) {
    // A wrong adoption secret.
    auto wrong = ack(a(), adopt(a(), b(), "not-the-secret", {}));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.message.rfind("authentication failed: ", 0), 0u) << wrong.message;

    // Nobody listens there.
    const int closed_port = free_loopback_port();
    auto unreachable = ack(a(), adopt_at("127.0.0.9", closed_port, "x"));
    EXPECT_FALSE(unreachable.ok);
    const std::string url = "127.0.0.9:" + std::to_string(closed_port) + "/ws";
    EXPECT_EQ(
        unreachable.message.rfind("failed to connect to remote daemon at ws://" + url + " or wss://" + url + ": ", 0),
        0u)
        << unreachable.message;

    // A daemon that serves only TLS is probed over TLS, and only a verified certificate is accepted.
    {
        TempDir dir;
        VelkdProcess::Options options;
        options.extra_config = "token = " + toml_quoted(kTestToken) + "\nuser_secret = \"tls-secret\"\n";
        options.tls_cert_pem = cert_.cert_pem;
        options.tls_key_pem = cert_.key_pem;
        const auto tls = start_healthy(dir.path(), options);
        const auto adopt_tls = adopt_at("127.0.0.1", tls->port(), "wrong");
        std::string message;
        // Trusted: the conversation runs over TLS up to the refused credential.
        ASSERT_TRUE(wait_until(
            [&] {
                message = ack(a(), adopt_tls).message;
                return message.rfind("authentication failed: ", 0) == 0;
            },
            60s))
            << message;
        // Untrusted: no conversation at all.
        message = ack(b(), adopt_tls).message;
        EXPECT_EQ(message.rfind("failed to connect to remote daemon at ws://127.0.0.1:", 0), 0u) << message;
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    }

    // An empty cluster token is refused before anything is stored.
    cm::InitCluster init;
    init.cluster_token = "";
    init.peers = {"127.0.0.1:1"};
    init.restart = true;
    EXPECT_EQ(ask<sm::Error>(b(), init).message, "cluster token must not be empty");

    // No request for another node is served by a daemon that has no members.
    EXPECT_EQ(ask<sm::Error>(a(), cm::RenameNode{Uuid::parse(b().id), "x"}).message, "peer not connected: " + b().id);

    for (auto* m : {&a(), &b()}) {
        const auto stored = config(*m);
        EXPECT_EQ(stored.cluster_token, m->token) << m->name;
        EXPECT_TRUE(stored.peers.empty()) << m->name;
        EXPECT_TRUE(connected_peers(*m).empty()) << m->name;
        EXPECT_EQ(m->lock_pid(), m->pid) << m->name << " restarted";
    }
}

// An init_cluster that asks for no restart gets none, though it gives a new token: the running
// node takes the token at once, and the sessions it runs go on.
TEST_F(ClusterAdminE2e, AnInitClusterThatAsksNoRestartGetsNone) {
    auto client = connect(c());
    const Uuid shell = new_shell(*client, c().dir, "lives-on");
    ASSERT_FALSE(shell.is_nil());
    ASSERT_TRUE(claim(*client, shell));
    ASSERT_TRUE(subscribe(*client, shell));

    cm::InitCluster init;
    init.cluster_token = "a-token-of-its-own";
    init.restart = false;
    const auto ack = ask<sm::ClusterActionAck>(c(), init);
    EXPECT_TRUE(ack.ok) << ack.message;
    EXPECT_EQ(ack.message, "Cluster config saved.");
    // A restart would have come 3 s after the answer.
    EXPECT_FALSE(wait_until([&] { return c().lock_pid() != c().pid || !c().healthy(); }, 10s))
        << "the daemon restarted";
    EXPECT_EQ(config(c()).cluster_token, "a-token-of-its-own");
    type_into(*client, shell, "echo still-$((6*7))\n");
    std::string seen;
    EXPECT_TRUE(output_contains(*client, shell, "still-42", seen)) << seen;
}

TEST_F(ClusterAdminE2e, ThreeDaemonsAreAdoptedSteeredAndRemoved) {
    // A adopts B, then C: each adopted daemon restarts into the cluster.
    auto adopted_b = ack(a(), adopt(a(), b(), b().secret(), {}));
    ASSERT_TRUE(adopted_b.ok) << adopted_b.message;
    EXPECT_EQ(adopted_b.message, "Remote node adopted and added to cluster.");
    expect_restarted(b());
    ASSERT_TRUE(wait_until([&] { return connected_peers(a()).contains(b().id); }, 60s));

    auto adopted_c = ack(a(), adopt(a(), c(), c().secret(), {peer_address(b())}));
    ASSERT_TRUE(adopted_c.ok) << adopted_c.message;
    expect_restarted(c());
    for (auto* m : {&a(), &b(), &c()})
        ASSERT_TRUE(wait_until([&] { return connected_peers(*m).size() == 2; }, 90s)) << m->name;

    // Each live peer is listed with the time its last message came in (none until its first).
    for (auto* m : {&a(), &b(), &c()}) {
        std::vector<SystemTime> heartbeats;
        EXPECT_TRUE(wait_until(
            [&] {
                heartbeats.clear();
                for (const auto& p : status(*m).peers) {
                    if (!p.connected) continue;
                    if (!p.last_heartbeat) return false;
                    heartbeats.push_back(*p.last_heartbeat);
                }
                return heartbeats.size() == 2;
            },
            30s))
            << m->name;
        for (const auto& at : heartbeats) {
            EXPECT_GE(at, started_ - 1min) << format_rfc3339(at);
            EXPECT_LE(at, now_utc() + 1min) << format_rfc3339(at);
        }
    }
    // With no tool version known, the status asks the tool itself.
    EXPECT_EQ(status(a()).cli_version, std::nullopt);
    write_tool("echo 'velk 7.7.7'");
    EXPECT_EQ(status(a()).cli_version, "7.7.7");

    // Renamed from A, C is known by its new name everywhere.
    auto renamed = ack(a(), cm::RenameNode{Uuid::parse(c().id), "gamma"});
    EXPECT_EQ(renamed.message, "Node renamed to \"gamma\"");
    EXPECT_TRUE(wait_until([&] { return connected_peers(a())[c().id] == "gamma"; }, 30s));
    EXPECT_TRUE(wait_until([&] { return connected_peers(b())[c().id] == "gamma"; }, 30s));
    EXPECT_EQ(status(c()).display_name, "gamma");

    // Preferences saved on A reach B, and a resynchronisation is sent to every peer.
    {
        const auto theme = [](const wire::ClusterPreferences& p) {
            auto it = p.values.find("theme");
            return it == p.values.end() || it->second.kind() != json::Kind::String ? std::string()
                                                                                   : it->second.as_string();
        };
        wire::ClusterPreferences dark;
        dark.values.emplace("theme", json::Value::string("dark"));
        auto saved = ask<sm::ClusterPreferences>(a(), cm::SetClusterPreferences{dark});
        EXPECT_EQ(theme(saved.preferences), "dark") << wire::serialize_server_message(saved);
        EXPECT_TRUE(wait_until(
            [&] {
                return theme(ask<sm::ClusterPreferences>(b(), request(wire::ClientMessage::Kind::GetClusterPreferences))
                                 .preferences) == "dark";
            },
            30s));
        auto sync = ack(a(), request(wire::ClientMessage::Kind::TriggerSync));
        EXPECT_TRUE(sync.ok);
        EXPECT_EQ(sync.message, "snapshot broadcast sent to all peers");
    }

    // B's metrics history, read from A.
    sm::NodeMetricsHistory history;
    EXPECT_TRUE(wait_until(
        [&] {
            history = ask<sm::NodeMetricsHistory>(a(), cm::GetNodeMetricsHistory{Uuid::parse(b().id)});
            return history.node_id.to_string() == b().id && !history.samples.empty();
        },
        60s))
        << wire::serialize_server_message(history);

    // A command stored on B from A, run on B from A: the session runs there.
    cm::UpdateNodeCommands commands;
    commands.node_id = Uuid::parse(b().id);
    commands.commands = {
        wire::NodeCommand{"greet", "/bin/sh", {"-c", "echo node-command-$((6*7)); exec sleep 600"}, true},
        wire::NodeCommand{"off", "/bin/sh", {}, false}};
    EXPECT_EQ(ack(a(), commands).message, "Node commands updated.");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(b().process->config_path()).find("name = \"greet\"") != std::string::npos; }, 30s));
    {
        auto client = connect(a());
        client->send(cm::RunNodeCommand{b().id, "greet"});
        auto started = client->next<sm::NodeCommandStarted>({}, 60s);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->node_id, b().id);
        EXPECT_EQ(started->command_name, "greet");
        EXPECT_EQ(started->session.node_id, Uuid::parse(b().id));
        const Uuid session_id = started->session.id;
        // Its output is followed from A, from the start.
        client->send(cm::SubscribeOutput{session_id, 0});
        std::string seen;
        EXPECT_TRUE(output_contains(*client, session_id, "node-command-42", seen)) << seen;
        // B ends the session when its time is up, though the command would run for ten minutes.
        auto listed = [&](const Member& m) {
            const auto list = ask<sm::SessionList>(m, request(wire::ClientMessage::Kind::ListSessions));
            return std::any_of(list.sessions.begin(), list.sessions.end(),
                               [&](const wire::SessionInfo& s) { return s.id == session_id; });
        };
        EXPECT_TRUE(wait_until([&] { return !listed(b()); }, 60s));
        EXPECT_TRUE(wait_until([&] { return !listed(a()); }, 30s));
        EXPECT_NE(read_file(b().process->data_dir() / "velkd.log").find("node command reached its time limit"),
                  std::string::npos);
    }
    // Run where it is stored, the session names its node too.
    EXPECT_EQ(ask<sm::NodeCommandStarted>(b(), cm::RunNodeCommand{b().id, "greet"}).session.node_id,
              Uuid::parse(b().id));
    for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"off", "command is disabled"}, {"Greet", "command 'Greet' not found on this node"}}) {
        auto refused = ask<sm::NodeCommandError>(a(), cm::RunNodeCommand{b().id, name});
        EXPECT_EQ(refused.node_id, b().id) << name;
        EXPECT_EQ(refused.message, text);
    }

    // B's default shell, set from A, starts B's next session.
    const fs::path shell = b().dir / "marker-shell.sh";
    write_file(shell, "#!/bin/sh\necho default-shell-marker\nexec sleep 60\n");
    fs::permissions(shell, fs::perms::owner_all);
    auto defaults = ack(a(), cm::UpdateNodeDefaults{Uuid::parse(b().id), shell.string(), std::nullopt});
    EXPECT_EQ(defaults.message, "Node defaults updated.");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(b().process->config_path()).find(shell.string()) != std::string::npos; }, 30s));
    {
        auto client = connect(a());
        cm::NewSession session;
        session.working_dir = b().dir.string();
        session.mode = wire::SessionMode::Pty;
        session.name = "defaults";
        session.node_id = Uuid::parse(b().id);
        client->send(session);
        auto created = created_session(*client, "defaults");
        ASSERT_TRUE(created) << "no session_created from " << a().name;
        std::string seen;
        EXPECT_TRUE(screen_shows(b(), created->session.id, "default-shell-marker", seen)) << seen;
    }

    // TLS set-up through the velk tool, here and on B: one command line, each side's own failure text.
    {
        auto here = ask<sm::TlsSetupAck>(a(), cm::RelayEnableTls{a().id, "box.tail.net"}, 60s);
        EXPECT_FALSE(here.ok);
        EXPECT_EQ(here.message, "velk cert failed (exit Some(3)): cert-args: cert --config " +
                                    a().process->config_path().string() + " --name box.tail.net");
        auto there = ask<sm::TlsSetupAck>(a(), cm::RelayEnableTls{b().id, "box.tail.net"}, 90s);
        EXPECT_EQ(there.node_id, b().id);
        EXPECT_FALSE(there.ok);
        EXPECT_EQ(there.message, "velk cert failed (exit 3): cert-args: cert --config " +
                                     b().process->config_path().string() + " --name box.tail.net");
    }

    // A daemon update for B goes through A, and B's own answer comes back.
    const wire::Bytes windows_binary{0x4d, 0x5a, 0x90, 0x00};  // the start of a Windows executable
    {
        auto refused = ask<sm::DaemonUpdateAck>(a(), cm::UpdateNodeDaemon{b().id, "windows-x64", windows_binary}, 60s);
        EXPECT_EQ(refused.node_id, b().id);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.message.rfind("refusing a daemon executable for platform windows-x64 on ", 0), 0u)
            << refused.message;
        EXPECT_EQ(b().lock_pid(), b().pid);
    }

    // Asked of A itself, the update is answered first and then applied there: a failure is logged
    // at error level and A runs on.
    {
        auto self = ack(a(), cm::UpdateNodeDaemon{a().id, "windows-x64", windows_binary});
        EXPECT_TRUE(self.ok);
        EXPECT_EQ(self.message, "Applying self-update on " + a().id.substr(0, 8) + " - restarting shortly");
        EXPECT_TRUE(wait_until(
            [&] { return a().process->stderr_text().find("self-update failed") != std::string::npos; }, 60s));
        const auto log = a().process->stderr_text();
        EXPECT_NE(log.find("update_node_daemon: applying binary now platform=windows-x64"), std::string::npos);
        EXPECT_NE(log.find("ERROR velk_daemon::update: self-update failed error=\"refusing a daemon executable for "
                           "platform windows-x64"),
                  std::string::npos);
        EXPECT_EQ(a().lock_pid(), a().pid);
    }

    // A's status shows its own figures beside its peers'.
    EXPECT_TRUE(wait_until([&] { return status(a()).metrics.has_value(); }, 60s));

    // Removed from A: A and B stop linking to C and refuse it, and move to a new cluster token
    // that C never hears. C forgets A, but keeps its own settings: no member makes another leave.
    auto removed = ack(a(), cm::RemoveNode{c().id});
    EXPECT_EQ(removed.message, "Peer " + c().id.substr(0, 8) + " removed from cluster");
    EXPECT_TRUE(wait_until([&] { return connected_peers(c()).empty(); }, 30s));
    for (auto* m : {&a(), &b()})
        EXPECT_TRUE(wait_until(
            [&] {
                auto p = connected_peers(*m);
                return p.size() == 1 && !p.contains(c().id);
            },
            30s))
            << m->name;
    const auto c_config = config(c());
    for (const auto& peer : c_config.peers) EXPECT_NE(peer, peer_address(a()));
    EXPECT_TRUE(wait_until([&] { return config(b()).cluster_token == config(a()).cluster_token; }, 30s));
    EXPECT_NE(c_config.cluster_token, config(b()).cluster_token);
    // Nor is C remembered as an offline member, once its link is closed. (Its id may stay as the
    // owner of the shared SSH key: the lowest node id's key is the cluster's.)
    std::string a_config;
    EXPECT_TRUE(wait_until(
        [&] {
            a_config = read_file(a().process->config_path());
            return a_config.find(peer_address(c())) == std::string::npos &&
                   a_config.find("node_id = \"" + c().id + "\"") == std::string::npos;
        },
        30s))
        << peer_address(c()) << " " << c().id << "\n"
        << a_config;
    auto listed_ids = [&](const Member& m) {
        std::set<std::string> ids;
        for (const auto& p : status(m).peers) ids.insert(p.id.to_string());
        return ids;
    };
    EXPECT_TRUE(wait_until([&] { return listed_ids(a()) == std::set<std::string>{b().id}; }, 30s));

    // C is no member any more: a restart relayed to it fails at once.
    auto gone = ask<sm::DaemonRestartAck>(a(), cm::RelayDaemonRestart{c().id});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.message, "Relay failed: peer not connected: " + c().id);

    // B restarted from A answers first, then comes back and rejoins.
    auto restart = ask<sm::DaemonRestartAck>(a(), cm::RelayDaemonRestart{b().id}, 60s);
    EXPECT_EQ(restart.node_id, b().id);
    EXPECT_TRUE(restart.ok);
    EXPECT_EQ(restart.message, "restarting");
    expect_restarted(b());
    EXPECT_TRUE(wait_until([&] { return connected_peers(a()).contains(b().id); }, 60s));

    // B stopped: A still lists it, remembered from config.toml, as offline.
    EXPECT_NE(read_file(a().process->config_path()).find(b().id), std::string::npos);
    ASSERT_TRUE(b().replacement.signal(SIGTERM));
    std::optional<wire::NodeInfo> offline;
    EXPECT_TRUE(wait_until(
        [&] {
            for (const auto& p : status(a()).peers)
                if (p.id.to_string() == b().id && !p.connected) offline = p;
            return offline.has_value();
        },
        60s));
    if (offline) {
        // Remembered by an address of its peer port.
        const std::string& address = offline->peer_address;
        EXPECT_EQ(address.substr(address.rfind(':') + 1), std::to_string(b().peer_port)) << address;
        EXPECT_EQ(offline->address, address);
        EXPECT_FALSE(offline->metrics) << wire::serialize_server_message(sm::ClusterStatus{status(a())});
    }
}

}  // namespace
}  // namespace velk::test
