// Edits of config.toml under running daemons: a new cluster token and a new peer reach the peer
// links without a restart; a typo is named at the start and kept by the daemon's own saves.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/cluster_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace fs = std::filesystem;

TEST(ConfigReloadE2e, AnEditedClusterTokenAndANewPeerLinkRunningNodes) {
    TestCluster::Options options;
    options.nodes = 2;
    options.linked = false;
    TestCluster cluster(options);
    for (int i = 0; i < 2; ++i) cluster.start(i);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cluster.wait_healthy(i));
        ASSERT_TRUE(wait_until(
            [&] { return cluster.process(i).stderr_text().find("config watcher started") != std::string::npos; }, 30s));
    }
    // The first node takes a new token and learns of the second, which still has the old one:
    // its hello, with the new token, is refused. Once the second takes the new token too, the
    // first's next dial links them.
    auto edit = [&](int i, bool add_peer) {
        auto& p = cluster.process(i);
        std::string text = std::regex_replace(read_file(p.config_path()), std::regex(R"(cluster_token = "[^"]*")"),
                                              R"(cluster_token = "edited-shared-secret")");
        if (add_peer)
            text = std::regex_replace(text, std::regex(R"(peers = \[[^\]]*\])"),
                                      "peers = [\"" + cluster.node(1).peer_address() + "\"]");
        std::ofstream(p.config_path()) << text;
        return wait_until(
            [&] { return p.stderr_text().find("cluster_token changed - applying live update") != std::string::npos; },
            30s);
    };
    ASSERT_TRUE(edit(0, true));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.process(0).stderr_text().find("new peer detected in config") != std::string::npos; },
        30s));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.process(1).stderr_text().find("invalid cluster token") != std::string::npos; }, 90s));
    EXPECT_EQ(cluster.peers_connected(1), 0);

    ASSERT_TRUE(edit(1, false));
    EXPECT_TRUE(cluster.wait_peers(0, 1, 120s));
    EXPECT_TRUE(cluster.wait_peers(1, 1, 120s));
}

std::size_t times_said(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ConfigUnknownKeys : public DaemonTest {};

TEST_F(ConfigUnknownKeys, AreNamedAtStartAndKeptBySettingsChanges) {
    VelkdProcess::Options options;
    // Lines 1 and 2 are the fixture's bind and port.
    options.extra_config = "token = \"" + kTestToken +
                           "\"\n"
                           "# where the daemon's log goes\n"
                           "log_fliter = \"debug\"\n"
                           "[tunel]\n"
                           "enabled = true   # the relay, some day\n";
    start_daemon(options);
    const std::string file = daemon->config_path().string();
    const std::string key_warning =
        "unknown key `log_fliter` at line 5 of " + file + " (did you mean `log_filter`?); kept, not used";
    const std::string section_warning =
        "unknown section `tunel` at line 6 of " + file + " (did you mean `tunnel`?); kept, not used";
    const std::string started = daemon->stderr_text();
    EXPECT_EQ(times_said(started, key_warning), 1u) << started;
    EXPECT_EQ(times_said(started, section_warning), 1u) << started;

    // A settings change the daemon saves to the file.
    TypedClient client(daemon->port(), kTestToken);
    wire::RemoteUpdateSettings settings;
    settings.manifest_url = "https://127.0.0.1:9/";
    settings.auto_check = false;
    settings.interval_secs = 4321;
    client.send(cm::SetRemoteUpdateSettings{settings});
    ASSERT_TRUE(client.next<sm::RemoteUpdateSettings>());
    const std::string saved = read_file(daemon->config_path());
    ASSERT_NE(saved.find("interval_secs = 4321\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nlog_fliter = \"debug\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\n[tunel]\nenabled = true   # the relay, some day\n"), std::string::npos) << saved;

    // The reload that follows the save finds nothing new to say.
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("config hot-reload complete") != std::string::npos; },
                   std::chrono::seconds(30)));
    const std::string later = daemon->stderr_text();
    EXPECT_EQ(times_said(later, key_warning), 1u) << later;
    EXPECT_EQ(times_said(later, section_warning), 1u) << later;

    // And the next start finds them where the user wrote them.
    restart_daemon();
    const std::string again = daemon->stderr_text();
    EXPECT_EQ(times_said(again, "unknown key `log_fliter` at line 5 of " + file), 1u) << again;
    EXPECT_EQ(times_said(again, "unknown section `tunel` at line "), 1u) << again;
}

// `text` with `key = value` in `[table]` ("" for the root): the key's line replaced, else the
// line added after the table's header, else the table added at the end.
std::string with_key(const std::string& text, const std::string& table, const std::string& key,
                     const std::string& value) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string current;
    std::optional<std::size_t> header, at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (!l.empty() && l[0] == '[') {
            current = l.substr(l.find_first_not_of('['), l.find(']') - l.find_first_not_of('['));
            if (current == table) header = i;
            continue;
        }
        if (current == table && (l.rfind(key + " =", 0) == 0 || l.rfind(key + "=", 0) == 0)) at = i;
    }
    const std::string line = key + " = " + value;
    if (at)
        lines[*at] = line;
    else if (table.empty())
        lines.insert(lines.begin(), line);
    else if (header)
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header + 1), line);
    else
        lines.insert(lines.end(), {"", "[" + table + "]", line});
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// A reload puts each setting that new sessions and agent turns start with in force at once, and
// for each key it cannot apply says that a restart is needed.
class ConfigReloadApplies : public DaemonTest {
protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "bin");
        marker_ = dir.path() / "started.txt";
        // Programs that say which of them a session or an agent turn started.
        for (const std::string name : {"claude-a", "claude-b", "agent-a", "agent-b"})
            write_script(dir.path() / "bin" / name,
                         "#!/bin/sh\necho " + name + " >> " + marker_.string() + "\nexec " + kStandIn + " \"$@\"\n");
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\nclaude_bin = " + toml_quoted(bin("claude-a")) +
                               "\n[agents.claude]\nbin = " + toml_quoted(bin("agent-a")) + "\n";
        start_daemon(options);
        ASSERT_TRUE(wait_until([&] { return said("config watcher started"); }, 30s));
    }
    std::string bin(const std::string& name) const { return (dir.path() / "bin" / name).string(); }
    static void write_script(const fs::path& path, const std::string& text) {
        write_file(path, text);
        fs::permissions(path, fs::perms::owner_all);
    }
    bool said(const std::string& part) const { return daemon->stderr_text().find(part) != std::string::npos; }
    std::size_t reloads() const { return times_said(daemon->stderr_text(), "config hot-reload complete"); }
    // Changes the file and waits for the reload that follows.
    void edit(const std::function<std::string(const std::string&)>& change) {
        const std::size_t before = reloads();
        write_file(daemon->config_path(), change(read_file(daemon->config_path())));
        ASSERT_TRUE(wait_until([&] { return reloads() > before; }, 30s)) << "no reload";
    }
    // What a new terminal session running `args` (or the configured program, without) shows, up
    // to `needle`.
    std::string shown_by_new_session(std::optional<std::vector<std::string>> args, const std::string& needle) {
        TypedClient c(daemon->port(), kTestToken);
        cm::NewSession m;
        m.mode = wire::SessionMode::Pty;
        m.working_dir = dir.path().string();
        if (args) {
            m.command = args->front();
            m.arguments = std::vector<std::string>(args->begin() + 1, args->end());
        }
        c.send(m);
        auto created = c.next<sm::SessionCreated>({}, 60s);
        if (!created) return "no session";
        cm::SubscribeOutput sub;
        sub.session_id = created->session.id;
        sub.from_seq = 0;
        c.send(sub);
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
            auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, 1s);
            if (!f) continue;
            if (auto out = parse_output_frame(*f); out && out->session_id == created->session.id.to_string())
                seen += out->bytes;
        }
        return seen;
    }
    std::string started() const {
        std::ifstream in(marker_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path marker_;
};

TEST_F(ConfigReloadApplies, EachKeyIsAppliedToWhatStartsNextOrWarnedAbout) {
    // Applied: the next session or agent turn runs with it, and no restart is asked for.
    edit([](const std::string& t) { return with_key(t, "env", "RELOADED", "\"from the file\""); });
    const std::string shown = shown_by_new_session(
        std::vector<std::string>{"/bin/sh", "-c", "echo env:$RELOADED; sleep 1"}, "env:from the file");
    EXPECT_NE(shown.find("env:from the file"), std::string::npos) << shown;

    // The Claude command's one name: sessions run what [agents.claude] names.
    edit([&](const std::string& t) { return with_key(t, "agents.claude", "bin", toml_quoted(bin("claude-b"))); });
    shown_by_new_session(std::nullopt, "claude-b");
    EXPECT_TRUE(wait_until([&] { return started().find("claude-b") != std::string::npos; }, 30s)) << started();

    // An agent turn of a chat started after the edit runs the program [agents.claude] names now.
    edit([&](const std::string& t) { return with_key(t, "agents.claude", "bin", toml_quoted(bin("agent-b"))); });
    {
        TypedClient c(daemon->port(), kTestToken);
        cm::CreateChat create;
        create.title = "after the edit";
        create.provider = wire::AgentProvider::Claude;
        create.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
        create.workspace_dir = (dir.path() / "chat-ws").string();
        c.send(create);
        auto chat = c.next<sm::ChatCreated>({}, 60s);
        ASSERT_TRUE(chat);
        cm::SendChatMessage say;
        say.chat_id = chat->chat.id;
        say.text = "hello";
        c.send(say);
        EXPECT_TRUE(wait_until([&] { return started().find("agent-b") != std::string::npos; }, 60s)) << started();
    }
    for (const char* key : {"env", "claude_bin", "agents", "agents.claude"})
        EXPECT_FALSE(said(std::string("config change: `") + key + "`")) << key;

    // Not applied: one warning each, naming the key.
    const struct {
        std::string table, key, value, name;
    } restart[] = {
        {"", "output_keep_rows", "1234", "output_keep_rows"},
        {"", "drain_timeout_secs", "3", "drain_timeout_secs"},
        {"", "audit_log_path", toml_quoted((dir.path() / "audit.log").string()), "audit_log_path"},
        {"models", "refresh_hours", "2", "models"},
        {"tunnel", "relay_url", "\"https://127.0.0.1:10\"", "tunnel"},
        {"cluster", "peer_port", std::to_string(free_loopback_port()), "cluster.peer_port"},
        {"cluster", "advertise_addresses", "[\"127.0.0.1:9\"]", "cluster.advertise_addresses"},
        {"", "port", std::to_string(free_loopback_port()), "port"},
    };
    for (const auto& r : restart) {
        edit([&](const std::string& t) { return with_key(t, r.table, r.key, r.value); });
        const std::string warning = "WARN velk_daemon::config: config change: `" + r.name +
                                    "` changed - restart required for this to take effect";
        EXPECT_EQ(times_said(daemon->stderr_text(), warning), 1u) << warning;
    }
}

}  // namespace
}  // namespace velk::test
