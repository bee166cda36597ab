// Three real velkd processes, each on its own loopback address, are formed into a cluster by
// adoption and then steered from one of them: rename, status everywhere, a node's metrics
// history, its stored commands and session defaults, TLS set-up through the velk tool, removal
// and a relayed restart. Refused adoptions change nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include <array>
#include <set>
#include <memory>

#include "support/cluster_fixture.hpp"
#include "support/held_process.hpp"
#include "support/tls_cert.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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
        for (const char* name : {"a", "b", "c"}) o.node_config.push_back("user_secret = " + toml_quoted(std::string("adopt-secret-") + name));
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
            auto config = json::parse(request(m, R"({"type":"get_cluster_config"})", "cluster_config"));
            m.id = config.find("node_id")->as_string();
            m.peer_port = static_cast<int>(config.find("peer_port")->as_u64());
            m.token = config.find("cluster_token")->as_string();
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
                std::fprintf(stderr, "velkd %s log:\n%s\n", m.name.c_str(), log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
            }
        // Processes started by a restart are not the test's children.
        for (auto& m : members_) m.replacement.signal(SIGTERM);
        for (auto& m : members_) m.replacement.stop();
    }

    // A velk tool whose certificate command fails, telling the command line it was given, and
    // which runs `otherwise` for anything else. Replaced whole, as the daemons may be running it.
    void write_tool(const std::string& otherwise) {
        const fs::path next = tools_.path() / "velk.next";
        write_file(next, "#!/bin/sh\nif [ \"$1\" = cert ]; then echo \"cert-args: $*\" >&2; exit 3; fi\n" + otherwise + "\n");
        fs::permissions(next, fs::perms::owner_all);
        fs::rename(next, tools_.path() / "velk");
    }

    Member& a() { return members_[0]; }
    Member& b() { return members_[1]; }
    Member& c() { return members_[2]; }

    std::unique_ptr<WsTestClient> connect(const Member& m) {
        return std::make_unique<WsTestClient>(m.port(), kTestToken, "admin-test", 0, m.host);
    }
    std::string request(const Member& m, const std::string& json, const std::string& type,
                        std::chrono::milliseconds deadline = 30s) {
        auto client = connect(m);
        client->send_text(json);
        auto reply = client->next_of_type(type, deadline);
        EXPECT_TRUE(reply) << "no " << type << " from " << m.name << " for " << json;
        return reply.value_or("{}");
    }
    json::Value status(const Member& m) { return json::parse(request(m, R"({"type":"cluster_status"})", "cluster_status")); }
    // The connected peers m sees, by id, with their display names.
    std::map<std::string, std::string> connected_peers(const Member& m) {
        std::map<std::string, std::string> out;
        auto v = status(m);
        for (const auto& p : v.find("cluster")->find("peers")->as_array()) {
            if (!p.find("connected")->as_bool()) continue;
            const auto* name = p.find("display_name");
            out[p.find("id")->as_string()] = name && name->kind() == json::Kind::String ? name->as_string() : "";
        }
        return out;
    }
    json::Value ack(const Member& m, const std::string& json) {
        return json::parse(request(m, json, "cluster_action_ack", 120s));
    }
    std::string adopt(Member& into, Member& remote, const std::string& secret, const std::vector<std::string>& peers) {
        std::string list;
        for (const auto& p : peers) list += (list.empty() ? "" : ",") + toml_quoted(p);
        return R"({"type":"adopt_node","remote_ip":)" + toml_quoted(remote.host) + R"(,"remote_port":)" +
               std::to_string(remote.port()) + R"(,"auth_credential":)" + toml_quoted(secret) +
               R"(,"our_advertise_address":)" + toml_quoted(into.host + ":" + std::to_string(into.peer_port)) +
               R"(,"our_peers":[)" + list + "]}";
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
    bool screen_shows(const Member& m, const std::string& session_id, const std::string& expect, std::string& seen) {
        return wait_until(
            [&] {
                seen = request(m, R"({"type":"get_session_history","session_id":")" + session_id + "\"}", "session_history");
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
    EXPECT_FALSE(wrong.find("ok")->as_bool());
    EXPECT_EQ(wrong.find("message")->as_string().rfind("authentication failed: ", 0), 0u) << wrong.find("message")->as_string();

    // Nobody listens there.
    const int closed_port = free_loopback_port();
    auto unreachable = ack(a(), R"({"type":"adopt_node","remote_ip":"127.0.0.9","remote_port":)" +
                                    std::to_string(closed_port) + R"(,"auth_credential":"x","our_advertise_address":"127.0.0.1:1"})");
    EXPECT_FALSE(unreachable.find("ok")->as_bool());
    const std::string url = "127.0.0.9:" + std::to_string(closed_port) + "/ws";
    EXPECT_EQ(unreachable.find("message")->as_string().rfind("failed to connect to remote daemon at ws://" + url + " or wss://" + url + ": ", 0), 0u)
        << unreachable.find("message")->as_string();

    // A daemon that serves only TLS is probed over TLS, and only a verified certificate is accepted.
    {
        TempDir dir;
        write_file(dir.path() / "cert.pem", cert_.cert_pem);
        write_file(dir.path() / "key.pem", cert_.key_pem);
        VelkdProcess::Options options;
        options.extra_config = "token = " + toml_quoted(kTestToken) + "\nuser_secret = \"tls-secret\"\ntls_cert = " +
                               toml_quoted((dir.path() / "cert.pem").string()) + "\ntls_key = " +
                               toml_quoted((dir.path() / "key.pem").string()) + "\n";
        VelkdProcess tls(dir.path(), options);
        tls.start();
        ASSERT_TRUE(wait_until([&] { return fs::exists(tls.data_dir() / "velkd.lock"); }, 60s));
        const std::string adopt_tls = R"({"type":"adopt_node","remote_ip":"127.0.0.1","remote_port":)" +
                                      std::to_string(tls.port()) +
                                      R"(,"auth_credential":"wrong","our_advertise_address":"127.0.0.1:1"})";
        std::string message;
        // Trusted: the conversation runs over TLS up to the refused credential.
        ASSERT_TRUE(wait_until([&] {
            message = ack(a(), adopt_tls).find("message")->as_string();
            return message.rfind("authentication failed: ", 0) == 0;
        }, 60s)) << message;
        // Untrusted: no conversation at all.
        message = ack(b(), adopt_tls).find("message")->as_string();
        EXPECT_EQ(message.rfind("failed to connect to remote daemon at ws://127.0.0.1:", 0), 0u) << message;
        EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
    }

    // An empty cluster token is refused before anything is stored.
    auto empty = json::parse(request(b(), R"({"type":"init_cluster","cluster_token":"","peers":["127.0.0.1:1"],"restart":true})", "error"));
    EXPECT_EQ(empty.find("message")->as_string(), "cluster token must not be empty");

    // No request for another node is served by a daemon that has no members.
    auto rename = json::parse(request(a(), R"({"type":"rename_node","node_id":")" + b().id + R"(","name":"x"})", "error"));
    EXPECT_EQ(rename.find("message")->as_string(), "peer not connected: " + b().id);

    for (auto* m : {&a(), &b()}) {
        auto config = json::parse(request(*m, R"({"type":"get_cluster_config"})", "cluster_config"));
        EXPECT_EQ(config.find("cluster_token")->as_string(), m->token) << m->name;
        EXPECT_TRUE(config.find("peers")->as_array().empty()) << m->name;
        EXPECT_TRUE(connected_peers(*m).empty()) << m->name;
        EXPECT_EQ(m->lock_pid(), m->pid) << m->name << " restarted";
    }
}

TEST_F(ClusterAdminE2e, ThreeDaemonsAreAdoptedSteeredAndRemoved) {
    // A adopts B, then C: each adopted daemon restarts into the cluster.
    auto adopted_b = ack(a(), adopt(a(), b(), b().secret(), {}));
    ASSERT_TRUE(adopted_b.find("ok")->as_bool()) << adopted_b.find("message")->as_string();
    EXPECT_EQ(adopted_b.find("message")->as_string(), "Remote node adopted and added to cluster.");
    expect_restarted(b());
    ASSERT_TRUE(wait_until([&] { return connected_peers(a()).contains(b().id); }, 60s));

    auto adopted_c = ack(a(), adopt(a(), c(), c().secret(), {peer_address(b())}));
    ASSERT_TRUE(adopted_c.find("ok")->as_bool()) << adopted_c.find("message")->as_string();
    expect_restarted(c());
    for (auto* m : {&a(), &b(), &c()})
        ASSERT_TRUE(wait_until([&] { return connected_peers(*m).size() == 2; }, 90s)) << m->name;

    // Each live peer is listed with the time its last message came in (none until its first).
    for (auto* m : {&a(), &b(), &c()}) {
        std::vector<std::string> heartbeats;
        EXPECT_TRUE(wait_until(
            [&] {
                heartbeats.clear();
                const auto v = status(*m);
                for (const auto& p : v.find("cluster")->find("peers")->as_array()) {
                    if (!p.find("connected")->as_bool()) continue;
                    const auto* heartbeat = p.find("last_heartbeat");
                    if (!heartbeat || heartbeat->kind() != json::Kind::String) return false;
                    heartbeats.push_back(heartbeat->as_string());
                }
                return heartbeats.size() == 2;
            },
            30s))
            << m->name;
        for (const auto& text : heartbeats) {
            auto at = try_parse_rfc3339(text);
            ASSERT_TRUE(at) << text;
            EXPECT_GE(*at, started_ - 1min) << text;
            EXPECT_LE(*at, now_utc() + 1min) << text;
        }
    }
    // With no tool version known, the status asks the tool itself.
    EXPECT_EQ(status(a()).find("cluster")->find("cli_version")->kind(), json::Kind::Null);
    write_tool("echo 'velk 7.7.7'");
    EXPECT_EQ(status(a()).find("cluster")->find("cli_version")->as_string(), "7.7.7");

    // Renamed from A, C is known by its new name everywhere.
    auto renamed = ack(a(), R"({"type":"rename_node","node_id":")" + c().id + R"(","name":"gamma"})");
    EXPECT_EQ(renamed.find("message")->as_string(), "Node renamed to \"gamma\"");
    EXPECT_TRUE(wait_until([&] { return connected_peers(a())[c().id] == "gamma"; }, 30s));
    EXPECT_TRUE(wait_until([&] { return connected_peers(b())[c().id] == "gamma"; }, 30s));
    EXPECT_EQ(status(c()).find("cluster")->find("display_name")->as_string(), "gamma");

    // Preferences saved on A reach B, and a resynchronisation is sent to every peer.
    {
        auto saved = json::parse(request(a(), R"({"type":"set_cluster_preferences","preferences":{"values":{"theme":"dark"},"updated_at":0}})",
                                         "cluster_preferences"));
        EXPECT_EQ(saved.find("preferences")->find("values")->find("theme")->as_string(), "dark");
        EXPECT_TRUE(wait_until(
            [&] {
                auto v = json::parse(request(b(), R"({"type":"get_cluster_preferences"})", "cluster_preferences"));
                const auto* prefs = v.find("preferences");
                const auto* values = prefs ? prefs->find("values") : nullptr;
                const auto* theme = values ? values->find("theme") : nullptr;
                return theme && theme->kind() == json::Kind::String && theme->as_string() == "dark";
            },
            30s));
        auto sync = ack(a(), R"({"type":"trigger_sync"})");
        EXPECT_TRUE(sync.find("ok")->as_bool());
        EXPECT_EQ(sync.find("message")->as_string(), "snapshot broadcast sent to all peers");
    }

    // B's metrics history, read from A.
    std::string history;
    EXPECT_TRUE(wait_until(
        [&] {
            history = request(a(), R"({"type":"get_node_metrics_history","node_id":")" + b().id + "\"}", "node_metrics_history");
            auto v = json::parse(history);
            return v.find("node_id")->as_string() == b().id && !v.find("samples")->as_array().empty();
        },
        60s))
        << history;

    // A command stored on B from A, run on B from A: the session runs there.
    auto stored = ack(a(), R"({"type":"update_node_commands","node_id":")" + b().id +
                               R"(","commands":[{"name":"greet","program":"/bin/sh","args":["-c","echo node-command-$((6*7)); exec sleep 600"],"enabled":true},)" +
                               R"({"name":"off","program":"/bin/sh","enabled":false}]})");
    EXPECT_EQ(stored.find("message")->as_string(), "Node commands updated.");
    EXPECT_TRUE(wait_until([&] { return read_file(b().process->config_path()).find("name = \"greet\"") != std::string::npos; }, 30s));
    {
        auto client = connect(a());
        client->send_text(R"({"type":"run_node_command","node_id":")" + b().id + R"(","command_name":"greet"})");
        auto reply = client->next_of_type("node_command_started", 60s);
        ASSERT_TRUE(reply);
        auto started = json::parse(*reply);
        EXPECT_EQ(started.find("node_id")->as_string(), b().id);
        const std::string session_id = started.find("session")->find("id")->as_string();
        // Its output is followed from A, from the start.
        client->send_text(R"({"type":"subscribe_output","session_id":")" + session_id + R"(","from_seq":0})");
        std::string seen;
        EXPECT_TRUE(wait_until(
            [&] {
                auto f = client->next([](const WsFrame& f) { return f.binary; }, 1s);
                if (auto out = f ? parse_output_frame(*f) : std::nullopt; out && out->session_id == session_id)
                    seen += out->bytes;
                return seen.find("node-command-42") != std::string::npos;
            },
            30s))
            << seen;
        // B ends the session when its time is up, though the command would run for ten minutes.
        auto listed = [&](const Member& m) {
            return request(m, R"({"type":"list_sessions"})", "session_list").find(session_id) != std::string::npos;
        };
        EXPECT_TRUE(wait_until([&] { return !listed(b()); }, 60s));
        EXPECT_TRUE(wait_until([&] { return !listed(a()); }, 30s));
        EXPECT_NE(read_file(b().process->data_dir() / "velkd.log").find("node command reached its time limit"),
                  std::string::npos);
    }
    for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"off", "command is disabled"}, {"Greet", "command 'Greet' not found on this node"}}) {
        auto refused = json::parse(request(a(), R"({"type":"run_node_command","node_id":")" + b().id +
                                                    R"(","command_name":)" + toml_quoted(name) + "}",
                                           "node_command_error"));
        EXPECT_EQ(refused.find("message")->as_string(), text);
    }

    // B's default shell, set from A, starts B's next session.
    const fs::path shell = b().dir / "marker-shell.sh";
    write_file(shell, "#!/bin/sh\necho default-shell-marker\nexec sleep 60\n");
    fs::permissions(shell, fs::perms::owner_all);
    auto defaults = ack(a(), R"({"type":"update_node_defaults","node_id":")" + b().id +
                                 R"(","default_pty_shell":)" + toml_quoted(shell.string()) + "}");
    EXPECT_EQ(defaults.find("message")->as_string(), "Node defaults updated.");
    EXPECT_TRUE(wait_until([&] { return read_file(b().process->config_path()).find(shell.string()) != std::string::npos; }, 30s));
    {
        auto client = connect(a());
        client->send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(b().dir.string()) +
                          R"(,"mode":"pty","name":"defaults","node_id":")" + b().id + "\"}");
        auto reply = client->created_session("defaults");
        ASSERT_TRUE(reply) << "no session_created from " << a().name;
        const std::string session_id = json::parse(*reply).find("session")->find("id")->as_string();
        std::string seen;
        EXPECT_TRUE(screen_shows(b(), session_id, "default-shell-marker", seen)) << seen;
    }

    // TLS set-up through the velk tool, here and on B: one command line, each side's own failure text.
    {
        auto here = json::parse(request(a(), R"({"type":"relay_enable_tls","target_node_id":")" + a().id +
                                                 R"(","tailscale_name":"box.tail.net"})", "tls_setup_ack", 60s));
        EXPECT_FALSE(here.find("ok")->as_bool());
        EXPECT_EQ(here.find("message")->as_string(),
                  "velk cert failed (exit Some(3)): cert-args: cert --config " + a().process->config_path().string() +
                      " --name box.tail.net");
        auto there = json::parse(request(a(), R"({"type":"relay_enable_tls","target_node_id":")" + b().id +
                                                  R"(","tailscale_name":"box.tail.net"})", "tls_setup_ack", 90s));
        EXPECT_EQ(there.find("node_id")->as_string(), b().id);
        EXPECT_FALSE(there.find("ok")->as_bool());
        EXPECT_EQ(there.find("message")->as_string(),
                  "velk cert failed (exit 3): cert-args: cert --config " + b().process->config_path().string() +
                      " --name box.tail.net");
    }

    // A daemon update for B goes through A, and B's own answer comes back.
    {
        auto refused = json::parse(request(a(), R"({"type":"update_node_daemon","node_id":")" + b().id +
                                                    R"(","platform":"windows-x64","binary":"TVqQAA=="})", "daemon_update_ack", 60s));
        EXPECT_EQ(refused.find("node_id")->as_string(), b().id);
        EXPECT_FALSE(refused.find("ok")->as_bool());
        EXPECT_EQ(refused.find("message")->as_string().rfind("refusing a daemon executable for platform windows-x64 on ", 0), 0u)
            << refused.find("message")->as_string();
        EXPECT_EQ(b().lock_pid(), b().pid);
    }

    // Asked of A itself, the update is answered first and then applied there: a failure is logged
    // at error level and A runs on.
    {
        auto self = ack(a(), R"({"type":"update_node_daemon","node_id":")" + a().id +
                                  R"(","platform":"windows-x64","binary":"TVqQAA=="})");
        EXPECT_TRUE(self.find("ok")->as_bool());
        EXPECT_EQ(self.find("message")->as_string(), "Applying self-update on " + a().id.substr(0, 8) + " - restarting shortly");
        EXPECT_TRUE(wait_until([&] { return a().process->stderr_text().find("self-update failed") != std::string::npos; }, 60s));
        const auto log = a().process->stderr_text();
        EXPECT_NE(log.find("update_node_daemon: applying binary now platform=windows-x64"), std::string::npos);
        EXPECT_NE(log.find("ERROR velk_daemon::update: self-update failed error=\"refusing a daemon executable for platform windows-x64"),
                  std::string::npos);
        EXPECT_EQ(a().lock_pid(), a().pid);
    }

    // A's status shows its own figures beside its peers'.
    EXPECT_TRUE(wait_until(
        [&] {
            const auto own = status(a());
            const auto* metrics = own.find("cluster")->find("metrics");
            return metrics && metrics->kind() == json::Kind::Object;
        },
        60s));

    // Removed from A: A and B stop linking to C and refuse it. C forgets A, but keeps its own
    // settings: no member makes another leave.
    auto removed = ack(a(), R"({"type":"remove_node","node_id":")" + c().id + "\"}");
    EXPECT_EQ(removed.find("message")->as_string(), "Peer " + c().id.substr(0, 8) + " removed from cluster");
    EXPECT_TRUE(wait_until([&] { return connected_peers(c()).empty(); }, 30s));
    for (auto* m : {&a(), &b()})
        EXPECT_TRUE(wait_until([&] { auto p = connected_peers(*m); return p.size() == 1 && !p.contains(c().id); }, 30s)) << m->name;
    auto c_config = json::parse(request(c(), R"({"type":"get_cluster_config"})", "cluster_config"));
    for (const auto& peer : c_config.find("peers")->as_array()) EXPECT_NE(peer.as_string(), peer_address(a()));
    auto b_config = json::parse(request(b(), R"({"type":"get_cluster_config"})", "cluster_config"));
    EXPECT_EQ(c_config.find("cluster_token")->as_string(), b_config.find("cluster_token")->as_string());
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
        << peer_address(c()) << " " << c().id << "\n" << a_config;
    auto listed_ids = [&](const Member& m) {
        std::set<std::string> ids;
        const auto v = status(m);
        for (const auto& p : v.find("cluster")->find("peers")->as_array()) ids.insert(p.find("id")->as_string());
        return ids;
    };
    EXPECT_TRUE(wait_until([&] { return listed_ids(a()) == std::set<std::string>{b().id}; }, 30s));

    // C is no member any more: a restart relayed to it fails at once.
    auto gone = json::parse(request(a(), R"({"type":"relay_daemon_restart","target_node_id":")" + c().id + "\"}", "daemon_restart_ack"));
    EXPECT_FALSE(gone.find("ok")->as_bool());
    EXPECT_EQ(gone.find("message")->as_string(), "Relay failed: peer not connected: " + c().id);

    // B restarted from A answers first, then comes back and rejoins.
    auto restart = json::parse(request(a(), R"({"type":"relay_daemon_restart","target_node_id":")" + b().id + "\"}",
                                       "daemon_restart_ack", 60s));
    EXPECT_EQ(restart.find("node_id")->as_string(), b().id);
    EXPECT_TRUE(restart.find("ok")->as_bool());
    EXPECT_EQ(restart.find("message")->as_string(), "restarting");
    expect_restarted(b());
    EXPECT_TRUE(wait_until([&] { return connected_peers(a()).contains(b().id); }, 60s));

    // B stopped: A still lists it, remembered from config.toml, as offline.
    EXPECT_NE(read_file(a().process->config_path()).find(b().id), std::string::npos);
    ASSERT_TRUE(b().replacement.signal(SIGTERM));
    const json::Value* offline = nullptr;
    json::Value seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen = status(a());
            offline = nullptr;
            for (const auto& p : seen.find("cluster")->find("peers")->as_array())
                if (p.find("id")->as_string() == b().id && !p.find("connected")->as_bool()) offline = &p;
            return offline != nullptr;
        },
        60s));
    if (offline) {
        // Remembered by an address of its peer port.
        const std::string address = offline->find("peer_address")->as_string();
        EXPECT_EQ(address.substr(address.rfind(':') + 1), std::to_string(b().peer_port)) << address;
        EXPECT_EQ(offline->find("address")->as_string(), address);
        EXPECT_EQ(offline->find("metrics")->kind(), json::Kind::Null);
    }
}

}  // namespace
}  // namespace velk::test
