#include <gtest/gtest.h>

#include "daemon/config/daemon_config.hpp"
#include "util/error.hpp"

namespace velk {
namespace {

DaemonConfig full_config() {
    DaemonConfig c;
    c.bind = "127.0.0.1";
    c.port = 9200;
    c.token = "tok";
    c.display_name = "Büro \"main\"";
    c.claude_bin = "/opt/claude/bin/claude";
    c.default_working_dir = "/srv/work";
    c.arguments = std::vector<std::string>{"--verbose"};
    c.user_secret = "";
    ClusterSection cluster;
    cluster.node_id = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    cluster.peers = {"10.0.0.2:9179", "[fe80::1]:9179"};
    cluster.peer_port = 9300;
    cluster.cluster_token = "ct";
    cluster.advertise_addresses = {"10.0.0.1:9179"};
    cluster.display_name = "node a";
    cluster.plain_peer_links = true;
    cluster.peer_nodes = {PeerEntry{Uuid::parse("00000000-0000-4000-8000-000000000001"), "b", {"10.0.0.2:9179"}},
                          PeerEntry{std::nullopt, std::nullopt, {}}};
    c.cluster = cluster;
    c.notifications = NotificationsSection{{{"x", "^a'b"}, {"y", "\\d+\"q\""}}};
    UpdateSection update;
    update.manifest_url = "https://example.test/releases/";
    update.channel = UpdateChannel::unstable;
    update.token = "bearer";
    update.auto_check = false;
    update.interval_secs = 0;
    c.update = update;
    c.output_keep_rows = 123;
    c.output_max_age_days = 4294967295u;
    c.default_pty_shell = "/bin/zsh";
    c.tls_cert = "/etc/cert.pem";
    c.tls_key = "/etc/key.pem";
    c.drain_timeout_secs = 9223372036854775807ull;
    c.audit_log_path = "/var/log/audit.log";
    c.commands = {NodeCommand{"Bash", "/bin/bash", {"-l", "-i"}, true}, NodeCommand{"x", "y", {}, false}};
    c.claude_command_seeded = true;
    c.env = {{"A", "1"}, {"weird key", "tab\there"}, {"PATH", "/usr/bin"}};
    c.agents = AgentsSection{{"c", {"a"}, {"h", "i"}},
                             {"x", {}, {}},
                             {"o", {}, {}},
                             {"gh", {"copilot"}, {}},
                             {"ollama", {"run", "llama3"}, {}}};
    c.openrouter = OpenRouterSection{"   "};
    ModelsSection models;
    models.refresh_hours = 0;
    models.openrouter = false;
    models.extra["claude"] = {ModelOverride{"m1", "Model 1", "fast", 200000}, ModelOverride{"m2", {}, {}, {}}};
    models.extra["Claude"] = {};
    c.models = models;
    c.log_filter = "debug,hyper=warn";
    c.default_session_user = "ana";
    c.trusted_dirs = {"/a"};
    NotesSection notes;
    notes.enabled = true;
    notes.local_dir = "~/notes";
    notes.bucket = "";
    notes.secret_key = "s";
    notes.sync_interval_secs = 10;
    notes.updated_at = -5;
    c.notes = notes;
    c.persistent_sessions = true;
    c.keyboard_shortcuts = {{"ctrl+k", "kill"}};
    c.ssh_secret_key = "ssh";
    c.ssh_secret_key_owner = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
    c.tunnel = TunnelSection{true, 1700000000000, "key=", "   "};
    return c;
}

TEST(ConfigWrite, ReadingWhatWasWrittenGivesTheSameRecord) {
    DaemonConfig c = full_config();
    std::string text = serialize_daemon_config(c);
    EXPECT_EQ(deserialize_daemon_config(text), c) << text;
}

TEST(ConfigWrite, MinimalRecordRoundTripsAndWritesTheAlwaysKeys) {
    DaemonConfig c;  // every optional unset
    c.claude_bin = "claude";
    std::string text = serialize_daemon_config(c);
    EXPECT_EQ(text,
              "bind = \"0.0.0.0\"\n"
              "port = 9178\n"
              "claude_bin = \"claude\"\n"
              "output_keep_rows = 50000\n"
              "output_max_age_days = 30\n"
              "drain_timeout_secs = 10\n"
              "commands = []\n"
              "claude_command_seeded = false\n"
              "trusted_dirs = []\n"
              "persistent_sessions = false\n"
              "\n[env]\n"
              "\n[keyboard_shortcuts]\n");
    EXPECT_EQ(deserialize_daemon_config(text), c);
}

TEST(ConfigWrite, SectionsRecordsAndArraysHaveTheFixedLayout) {
    DaemonConfig c;
    c.claude_bin = "claude";
    ClusterSection cluster;
    cluster.node_id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8");
    cluster.peers = {"a:1", "b:2"};
    cluster.cluster_token = "t";
    cluster.advertise_address = "dropped";
    cluster.advertise_addresses = {"only"};
    cluster.peer_nodes = {PeerEntry{std::nullopt, "n", {"x"}}};
    c.cluster = cluster;
    c.commands = {NodeCommand{"Bash", "/bin/bash", {}, true}};
    c.tunnel = TunnelSection{};
    EXPECT_EQ(serialize_daemon_config(c),
              "bind = \"0.0.0.0\"\n"
              "port = 9178\n"
              "claude_bin = \"claude\"\n"
              "output_keep_rows = 50000\n"
              "output_max_age_days = 30\n"
              "drain_timeout_secs = 10\n"
              "claude_command_seeded = false\n"
              "trusted_dirs = []\n"
              "persistent_sessions = false\n"
              "\n[cluster]\n"
              "node_id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
              "peers = [\n"
              "    \"a:1\",\n"
              "    \"b:2\",\n"
              "]\n"
              "peer_port = 9179\n"
              "cluster_token = \"t\"\n"
              "advertise_addresses = [\"only\"]\n"
              "\n[[cluster.peer_nodes]]\n"
              "name = \"n\"\n"
              "addresses = [\"x\"]\n"
              "\n[[commands]]\n"
              "name = \"Bash\"\n"
              "program = \"/bin/bash\"\n"
              "args = []\n"
              "enabled = true\n"
              "\n[env]\n"
              "\n[keyboard_shortcuts]\n"
              "\n[tunnel]\n"
              "enabled = false\n");
}

TEST(ConfigWrite, UnwritableIntegerFailsWithTheWritersMessage) {
    DaemonConfig c;
    c.notes = NotesSection{};
    c.notes->sync_interval_secs = 9223372036854775808ull;
    try {
        serialize_daemon_config(c);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "out-of-range value for u64 type");
    }
}

TEST(ConfigRead, EmptyFileGivesTheDefaultRecord) {
    DaemonConfig c = deserialize_daemon_config("");
    DaemonConfig expected = default_daemon_config();
    EXPECT_EQ(c, expected);
    EXPECT_EQ(c.bind, "0.0.0.0");
    EXPECT_EQ(c.port, 9178);
    EXPECT_EQ(c.output_keep_rows, 50000u);
    EXPECT_EQ(c.output_max_age_days, 30u);
    EXPECT_EQ(c.drain_timeout_secs, 10u);
    EXPECT_FALSE(c.cluster || c.tunnel || c.update || c.notes || c.agents || c.token);
}

TEST(ConfigRead, AliasesFillTheMainMembersAndAreWrittenUnderTheMainKeys) {
    DaemonConfig c = deserialize_daemon_config("claude_extra_args = [\"--x\"]\nadoption_secret = \"s\"\n");
    EXPECT_EQ(c.arguments, std::vector<std::string>{"--x"});
    EXPECT_EQ(c.user_secret, "s");
    std::string text = serialize_daemon_config(c);
    EXPECT_NE(text.find("arguments = [\"--x\"]\n"), std::string::npos);
    EXPECT_NE(text.find("user_secret = \"s\"\n"), std::string::npos);
    EXPECT_EQ(text.find("claude_extra_args"), std::string::npos);
    EXPECT_EQ(text.find("adoption_secret"), std::string::npos);
}

TEST(ConfigRead, UnknownKeysAreNotUsedAndCaseMatters) {
    DaemonConfig c = deserialize_daemon_config(
        "Port = 1\n[cluster]\nwhatever = { a = [1] }\npeer_port = 9180\n[[cluster.peer_nodes]]\nx = 1\n"
        "[notes]\nEnabled = true\n");
    EXPECT_EQ(c.port, 9178);
    ASSERT_TRUE(c.cluster);
    EXPECT_EQ(c.cluster->peer_port, 9180);
    ASSERT_EQ(c.cluster->peer_nodes.size(), 1u);
    EXPECT_FALSE(c.notes->enabled);
    // Kept as written, and still not used when read back.
    std::string text = serialize_daemon_config(c);
    EXPECT_NE(text.find("Port = 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("whatever = { a = [1] }\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Enabled = true\n"), std::string::npos) << text;
    DaemonConfig again = deserialize_daemon_config(text);
    EXPECT_EQ(again.port, 9178);
    EXPECT_FALSE(again.notes->enabled);
}

TEST(ConfigRead, SectionsFillMissingKeysWithDefaults) {
    DaemonConfig c = deserialize_daemon_config(
        "[cluster]\n[update]\n[notes]\n[models]\n[openrouter]\n[notifications]\n"
        "[tunnel]\n");
    EXPECT_EQ(*c.cluster, ClusterSection{});
    EXPECT_EQ(c.update->manifest_url, std::string(kDefaultManifestUrl));
    EXPECT_EQ(c.update->channel, UpdateChannel::semi_stable);
    EXPECT_TRUE(c.update->auto_check);
    EXPECT_EQ(c.update->interval_secs, 21600u);
    EXPECT_EQ(c.notes->sync_interval_secs, 300u);
    EXPECT_EQ(c.models->refresh_hours, 6u);
    EXPECT_TRUE(c.models->openrouter);
    EXPECT_FALSE(c.openrouter->api_key);
    EXPECT_EQ(c.notifications->agent_detection, default_agent_detection());
    EXPECT_EQ(*c.tunnel, TunnelSection{});
    // Written back in full, then read back the same.
    EXPECT_EQ(deserialize_daemon_config(serialize_daemon_config(c)), c);
    // A URL cleared by a settings request stays cleared, rather than coming back as the default.
    c.update->manifest_url.reset();
    EXPECT_EQ(deserialize_daemon_config(serialize_daemon_config(c)).update->manifest_url, std::nullopt);
}

TEST(ConfigRead, PositionalAndInlineForms) {
    DaemonConfig c = deserialize_daemon_config(
        "tunnel = [true, 5, \"k\", \"r\", \"ignored\"]\n"
        "commands = [[\"n\", \"p\"], { name = \"a\", program = \"b\", enabled = false }]\n"
        "cluster = { peer_nodes = [[\"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\", \"n\", [\"a\"]]] }\n"
        "notifications = { agent_detection = [] }\n"
        "update = { channel = { unstable = {} } }\n"
        "agents = []\n");
    EXPECT_EQ(*c.tunnel, (TunnelSection{true, 5, "k", "r"}));
    ASSERT_EQ(c.commands.size(), 2u);
    EXPECT_EQ(c.commands[0], (NodeCommand{"n", "p", {}, true}));
    EXPECT_FALSE(c.commands[1].enabled);
    EXPECT_EQ(c.cluster->peer_nodes[0].node_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    EXPECT_TRUE(c.notifications->agent_detection.empty());
    EXPECT_EQ(c.update->channel, UpdateChannel::unstable);
    EXPECT_EQ(c.agents->copilot.args, std::vector<std::string>{"copilot"});
    EXPECT_EQ(c.agents->llama.args, (std::vector<std::string>{"run", "llama3"}));
}

TEST(ConfigRead, UuidFormsAllReadAsOneValue) {
    for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                             "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                             "67e5504410b1426f9247bb680e5fe0c8"}) {
        DaemonConfig c = deserialize_daemon_config(std::string("[cluster]\nnode_id = \"") + form + "\"\n");
        EXPECT_EQ(c.cluster->node_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8") << form;
    }
    DaemonConfig c = deserialize_daemon_config(
        "[cluster]\nnode_id = [" + std::string("103,229,80,68,16,177,66,111,146,71,187,104,14,95,224,200,99") + "]\n");
    EXPECT_EQ(c.cluster->node_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
}

TEST(ConfigRead, LogFilterProbeIgnoresEveryOtherKey) {
    EXPECT_EQ(read_log_filter_probe("port = \"x\"\nlog_filter = \"debug\"\n[cluster]\npeer_port = \"y\"\n"), "debug");
    EXPECT_EQ(read_log_filter_probe("port = 1\n"), std::nullopt);
    EXPECT_THROW(read_log_filter_probe("log_filter = 5\n"), Error);
    EXPECT_THROW(read_log_filter_probe("log_filter = \n"), Error);
}

}  // namespace
}  // namespace velk
