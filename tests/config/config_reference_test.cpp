// The configuration reference is written from the table the reader takes its keys from: it is
// current, it names every key the daemon writes, and each setting it lists acts under its name.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "daemon/config/config_keys.hpp"
#include "daemon/config/daemon_config.hpp"
#include "daemon/config/effective_settings.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

// This is the file in the source tree, so the rewrite in the first test changes the checkout
// itself.
const std::string kReference = std::string(VELK_SOURCE_DIR) + "/docs/configuration.md";

TEST(ConfigReference, TheCommittedFileIsTheOneTheTableWrites) {
    const std::string written = config_keys::reference();
    // Only the exact value 1 turns writing on. The write comes before the comparison, so the run
    // that refreshes the file also checks it.
    if (const char* write = std::getenv("VELK_WRITE_CONFIG_REFERENCE"); write && std::string(write) == "1") {
        // The stream is a temporary that is flushed and closed at the end of this statement,
        // before the file is read back. Binary mode keeps the newlines as they are, and truncation
        // drops the tail of a longer old text.
        std::ofstream(kReference, std::ios::binary | std::ios::trunc) << written;
    }
    EXPECT_EQ(test::read_file(kReference), written)
        << "docs/configuration.md is stale: write it again with VELK_WRITE_CONFIG_REFERENCE=1 "
           "build/tests/velk_config_tests --gtest_filter=ConfigReference.TheCommittedFileIsTheOneTheTableWrites";
}

// The table of `path` in a written file, as the reference names tables ("agents.<kind>", "commands[]").
std::string reference_table(const std::vector<std::string>& path) {
    // Steps are joined with dots, and names that vary are replaced by their placeholder:
    // {"agents", "claude"} gives `agents.<kind>`, and {"models", "extra", "anthropic[]"} gives
    // `models.extra.<provider>[]`. An empty path, the document root, gives an empty string.
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const std::string& step = path[i];
        // The list mark is set aside because a placeholder replaces the whole step and would lose
        // it.
        const std::string many = step.ends_with("[]") ? "[]" : "";
        std::string name = step;
        if (i == 1 && path[0] == "agents") name = "<kind>" + many;
        if (i == 2 && path[0] == "models" && path[1] == "extra") name = "<provider>" + many;
        out += (out.empty() ? "" : ".") + name;
    }
    return out;
}

// Walks the tables depth first and records each key as its table, a space and its name; root keys
// have the name alone. The `name` of a peer entry becomes `cluster.peer_nodes[] name`. `path` is a
// stack shared by the recursion, so each push needs its pop before the next key is looked at.
void collect(const toml::table& table, std::vector<std::string>& path, std::set<std::string>& out) {
    for (const auto& [key, node] : table) {
        const std::string table_path = reference_table(path);
        // A provider's name is the file's own, as an agent's kind is not.
        if (table_path != "models.extra")
            out.insert((table_path.empty() ? "" : table_path + " ") + std::string(key.str()));
        if (const auto* sub = node.as_table()) {
            // The key itself is already recorded; what lies below it is chosen by the user and
            // cannot be in a fixed list. This holds at the root only.
            if (path.empty() && (key.str() == "env" || key.str() == "keyboard_shortcuts")) continue;  // free names
            path.push_back(std::string(key.str()));
            collect(*sub, path, out);
            path.pop_back();
        } else if (const auto* list = node.as_array()) {
            // Entries that are not tables have no keys of their own, so a list of strings adds
            // just its own name.
            for (const auto& entry : *list)
                if (const auto* t = entry.as_table()) {
                    path.push_back(std::string(key.str()));
                    // The list mark goes on a copy, which leaves the caller's path without it.
                    std::vector<std::string> listed = path;
                    listed.back() += "[]";
                    collect(*t, listed, out);
                    path.pop_back();
                }
        }
    }
}

// Optional settings are filled in so that their keys reach the written file, and lists get an
// entry so that the keys of their entries do too. A key missing from that file is not checked, so
// a new optional setting needs a value here as well.
TEST(ConfigReference, NamesEveryKeyTheDaemonWrites) {
    DaemonConfig c = default_daemon_config();
    c.token = "t";
    c.display_name = "n";
    c.default_working_dir = "/w";
    c.arguments = std::vector<std::string>{"--x"};
    c.user_secret = "s";
    c.cluster = ClusterSection{};
    c.cluster->node_id = Uuid::new_v4();
    c.cluster->advertise_address = "10.0.0.1";
    c.cluster->display_name = "d";
    c.cluster->peer_nodes.push_back(PeerEntry{Uuid::new_v4(), "p", {"10.0.0.2:9179"}});
    c.notifications = NotificationsSection{};
    c.update = UpdateSection{};
    c.update->token = "u";
    c.default_pty_shell = "/bin/sh";
    c.tls_cert = "/c";
    c.tls_key = "/k";
    c.audit_log_path = "/a";
    c.commands.push_back(NodeCommand{"sh", "/bin/sh", {"-l"}, true});
    c.env = {{"A", "1"}};
    c.agents = default_agents_section();
    c.openrouter = OpenRouterSection{"key"};
    c.models = ModelsSection{};
    c.models->extra["anthropic"].push_back(ModelOverride{"m", "l", "t", 1000});
    c.log_filter = "info";
    c.default_session_user = "u";
    c.trusted_dirs = {"/t"};
    c.notes = NotesSection{};
    c.notes->local_dir = c.notes->user = c.notes->bucket = c.notes->endpoint = c.notes->region = "x";
    c.notes->access_key = c.notes->secret_key = "x";
    c.keyboard_shortcuts = {{"a", "b"}};
    c.ssh_secret_key = "k";
    c.ssh_secret_key_owner = Uuid::new_v4();
    c.tunnel = TunnelSection{};
    c.tunnel->secret_key = "k";
    c.tunnel->relay_url = "https://r/";

    const auto written = toml::parse(serialize_daemon_config(c));
    std::set<std::string> keys;
    std::vector<std::string> path;
    collect(written, path, keys);
    std::set<std::string> listed;
    // These strings must be built just as collect builds them, table, space, name, or the lookup
    // below finds nothing.
    for (const auto& t : config_keys::tables())
        for (const auto& k : t.keys)
            listed.insert((t.path.empty() ? "" : std::string(t.path) + " ") + std::string(k.name));
    // The check runs one way: a listed key that this file does not contain is no failure.
    for (const auto& key : keys) EXPECT_TRUE(listed.contains(key)) << "the reference lacks " << key;
}

// `agents.claude.bin` is the program sessions and agent turns start, as it is the chats'; the
// older `claude_bin` still names it in a file that leaves the table out.
TEST(ConfigReference, TheClaudeProgramHasOneSetting) {
    struct Case {
        std::string name;
        std::string file;
        std::string program;
        std::vector<std::string> args;
    };
    // In the last case both names are present and the table wins. It gives no `args`, so the list
    // is expected to be empty.
    const std::vector<Case> cases{
        {"agents table", "[agents.claude]\nbin = \"/opt/a/claude\"\nargs = [\"--a\"]\n", "/opt/a/claude", {"--a"}},
        {"older names", "claude_bin = \"/opt/b/claude\"\nclaude_extra_args = [\"--b\"]\n", "/opt/b/claude", {"--b"}},
        {"both", "claude_bin = \"/opt/b/claude\"\n[agents.claude]\nbin = \"/opt/a/claude\"\n", "/opt/a/claude", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DaemonConfig config = deserialize_daemon_config(c.file);
        const auto settings = sessions::session_manager_settings(config, nullptr, {});
        // The program is read by two routes, the session manager's settings and the effective
        // agents, and both must agree.
        EXPECT_EQ(settings.claude_bin, c.program);
        EXPECT_EQ(effective_agents(config).claude.bin, c.program);
        EXPECT_EQ(settings.arguments, c.args);
    }
}

}  // namespace
}  // namespace velk
