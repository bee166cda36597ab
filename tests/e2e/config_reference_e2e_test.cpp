// docs/configuration.md against the daemon: each key it lists is changed in the file of a running
// daemon, and what the reload does with it is what the reference says, a restart asked for or
// the change applied; the reload names only that change, and calls it a secret only when it is.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace config_reference_e2e {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

const fs::path kReference = fs::path(VELK_SOURCE_DIR) / "docs" / "configuration.md";

struct Row {
    std::string table;  // "", "cluster", "agents.<kind>", "commands[]", …
    std::string key, type, reload, about;
    std::string path() const { return table.empty() ? key : table + "." + key; }
};

std::string cell(std::string text) {
    while (!text.empty() && text.front() == ' ') text.erase(0, 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (text.size() >= 2 && text.front() == '`' && text.back() == '`') text = text.substr(1, text.size() - 2);
    return text;
}

// The rows of the reference, each under the table its heading names.
std::vector<Row> reference_rows() {
    std::vector<Row> rows;
    std::istringstream in(read_file(kReference));
    std::string table;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## ", 0) == 0) {
            std::string h = line.substr(3);
            if (h == "Top level") {
                table.clear();
            } else {
                // "`[[commands]]`" → "commands[]"; "`[agents.claude], [agents.codex], …`" → "agents.<kind>"
                const bool many = h.find("[[") != std::string::npos;
                h = h.substr(h.find_first_not_of("`["));
                h = h.substr(0, h.find_first_of("]"));
                if (h.rfind("agents.", 0) == 0) h = "agents.<kind>";
                table = h + (many ? "[]" : "");
            }
            continue;
        }
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::size_t at = 1;
        for (auto bar = line.find(" | ", at); bar != std::string::npos; bar = line.find(" | ", at)) {
            cells.push_back(cell(line.substr(at, bar - at)));
            at = bar + 3;
        }
        if (cells.size() >= 4) rows.push_back(Row{table, cells[0], cells[1], cells[3], cell(line.substr(at))});
    }
    return rows;
}

// Values to change a key to, in TOML: the first that differs from what the file holds is taken.
// "@" stands for the test's folder, "#" for a free port.
const std::map<std::string, std::vector<std::string>> kValues{
    {"bind", {"\"127.0.0.9\""}},
    {"port", {"#"}},
    {"token", {"\"a-reloaded-token\""}},
    {"display_name", {"\"renamed\""}},
    {"claude_bin", {"\"/bin/true\""}},
    {"default_working_dir", {"\"/tmp\""}},
    {"arguments", {"[\"--reloaded\"]"}},
    {"user_secret", {"\"a-reloaded-secret\""}},
    {"output_keep_rows", {"1234"}},
    {"output_max_age_days", {"7"}},
    {"default_pty_shell", {"\"/bin/sh\""}},
    {"tls_cert", {"\"@/cert.pem\""}},
    {"tls_key", {"\"@/key.pem\""}},
    {"drain_timeout_secs", {"3"}},
    {"audit_log_path", {"\"@/reloaded-audit.log\""}},
    {"claude_command_seeded", {"false", "true"}},
    {"env", {"{ RELOADED = \"from the file\" }"}},
    {"log_filter", {"\"info\"", "\"warn\""}},
    {"default_session_user", {"\"nobody\""}},
    {"trusted_dirs", {"[\"/tmp\"]"}},
    {"persistent_sessions", {"true", "false"}},
    {"keyboard_shortcuts", {"{ a = \"b\" }"}},
    {"ssh_secret_key", {"\"a-reloaded-ssh-key\""}},
    {"ssh_secret_key_owner", {"\"5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e\""}},
    {"max_token_connections", {"2048"}},
    {"cluster.node_id", {"\"6d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e\""}},
    {"cluster.peers", {"[\"127.0.0.1:9\"]"}},
    {"cluster.peer_port", {"#"}},
    {"cluster.cluster_token", {"\"a-reloaded-cluster-token\""}},
    {"cluster.advertise_address", {"\"127.0.0.9:9179\""}},
    {"cluster.advertise_addresses", {"[\"127.0.0.8:9179\"]"}},
    {"cluster.display_name", {"\"member\""}},
    {"cluster.plain_peer_links", {"true", "false"}},
    {"cluster.peer_nodes[].node_id", {"\"7d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e\""}},
    {"cluster.peer_nodes[].name", {"\"peer\""}},
    {"cluster.peer_nodes[].addresses", {"[\"127.0.0.1:9\"]"}},
    {"tunnel.enabled", {"true", "false"}},
    {"tunnel.enabled_updated_at", {"123"}},
    {"tunnel.secret_key", {"\"a-reloaded-tunnel-key\""}},
    {"tunnel.relay_url", {"\"https://127.0.0.1:10/\""}},
    {"update.manifest_url", {"\"https://127.0.0.1:10/\""}},
    {"update.channel", {"\"unstable\"", "\"semi-stable\""}},
    {"update.token", {"\"a-reloaded-update-token\""}},
    {"update.auto_check", {"true", "false"}},
    {"update.interval_secs", {"600"}},
    {"agents.<kind>.bin", {"\"/bin/true\""}},
    {"agents.<kind>.args", {"[\"--a\"]"}},
    {"agents.<kind>.headless_args", {"[\"--h\"]"}},
    {"models.refresh_hours", {"2"}},
    {"models.openrouter", {"false", "true"}},
    {"models.extra.<provider>[].id", {"\"m2\""}},
    {"models.extra.<provider>[].label", {"\"l\""}},
    {"models.extra.<provider>[].tier", {"\"fast\""}},
    {"models.extra.<provider>[].context_window", {"1000"}},
    {"openrouter.api_key", {"\"a-reloaded-api-key\""}},
    {"notifications.agent_detection[].name", {"\"other\""}},
    {"notifications.agent_detection[].working_title_regex", {"\"^busy\""}},
    {"notes.enabled", {"true", "false"}},
    {"notes.local_dir", {"\"@/vault2\""}},
    {"notes.user", {"\"nobody\""}},
    {"notes.bucket", {"\"another-bucket\""}},
    {"notes.endpoint", {"\"http://127.0.0.1:10\""}},
    {"notes.region", {"\"eu-west-9\""}},
    {"notes.access_key", {"\"a-reloaded-access-key\""}},
    {"notes.secret_key", {"\"a-reloaded-notes-secret\""}},
    {"notes.sync_interval_secs", {"900"}},
    {"notes.updated_at", {"123"}},
    {"commands[].name", {"\"renamed\""}},
    {"commands[].program", {"\"/bin/true\""}},
    {"commands[].args", {"[\"-x\"]"}},
    {"commands[].enabled", {"false", "true"}},
};

// The keys whose values are secrets: a reload names them, never their values.
const std::vector<std::string> kSecrets{"token",
                                        "user_secret",
                                        "ssh_secret_key",
                                        "env",
                                        "cluster.cluster_token",
                                        "tunnel.secret_key",
                                        "update.token",
                                        "openrouter.api_key",
                                        "notes.access_key",
                                        "notes.secret_key"};

// An element a list of tables starts with when the file has none, and what a table of the
// reference stands for in the file.
const std::map<std::string, std::string> kFirstElement{
    {"cluster.peer_nodes", "{ name = \"p\", addresses = [] }"},
    {"models.extra.anthropic", "{ id = \"m\" }"},
    {"notifications.agent_detection", "{ name = \"n\", working_title_regex = \"x\" }"},
    {"commands", "{ name = \"c\", program = \"/bin/sh\" }"},
};

// The value `text` stands for, in a table of its own under "v".
toml::table parsed(const std::string& text) { return toml::parse("v = " + text); }

// Sets `key` of `table` to the value `text` stands for.
void set_value(toml::table& table, const std::string& key, const std::string& text) {
    toml::table value = parsed(text);
    value.get("v")->visit([&](const auto& v) { table.insert_or_assign(key, v); });
}

std::size_t times_said(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string node_text(const toml::node& n) {
    std::ostringstream out;
    n.visit([&](const auto& v) { out << v; });
    return out.str();
}

// One step of a key's way in the file: a table, or the first element of a list of tables.
struct Step {
    std::string name;
    bool first_of_list = false;
};

std::vector<Step> file_steps(const std::string& path) {
    std::vector<Step> steps;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto dot = path.find('.', at);
        std::string name = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        Step step;
        if (name.ends_with("[]")) {
            name.resize(name.size() - 2);
            step.first_of_list = true;
        }
        if (name == "<kind>") name = "claude";
        if (name == "<provider>") name = "anthropic";
        step.name = name;
        steps.push_back(step);
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return steps;
}

// The table holding the key at `steps` (made when missing, a list with its first element).
toml::table& holder(toml::table& root, const std::vector<Step>& steps) {
    toml::table* at = &root;
    std::string walked;
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        const Step& step = steps[i];
        walked += (walked.empty() ? "" : ".") + step.name;
        if (!step.first_of_list) {
            if (!at->contains(step.name)) at->insert(step.name, toml::table{});
            at = (*at)[step.name].as_table();
            continue;
        }
        if (!at->contains(step.name)) at->insert(step.name, toml::array{});
        auto* list = (*at)[step.name].as_array();
        if (list->empty()) list->push_back(*parsed(kFirstElement.at(walked))["v"].as_table());
        at = list->get(0)->as_table();
    }
    return *at;
}

// What the reload line names a key by: a list of tables is one value; a table of strings is
// named key by key.
std::string applied_name(const Row& row) {
    std::string name;
    for (const auto& step : file_steps(row.path())) {
        name += (name.empty() ? "" : ".") + step.name;
        if (step.first_of_list) break;
    }
    return name;
}

// The reload line's text after "applied=", its quotes and escapes taken off.
std::string applied_text(const std::string& log, std::size_t from) {
    const std::string mark = "config hot-reload complete applied=";
    const auto at = log.find(mark, from);
    if (at == std::string::npos) return "<no reload line>";
    std::size_t i = at + mark.size();
    if (log[i] != '"') return log.substr(i, log.find('\n', i) - i);
    std::string out;
    for (++i; i < log.size() && log[i] != '"'; ++i) {
        if (log[i] == '\\' && i + 1 < log.size()) ++i;
        out += log[i];
    }
    return out;
}

// How many changes the reload line names: each begins with a key's dotted name, then its value
// or a word in parentheses (a value's own keys are followed by " = ").
std::size_t applied_items(const std::string& applied) {
    static const std::regex item(", [a-z_][a-z0-9_.]*(=| \\()");
    return 1 + static_cast<std::size_t>(
                   std::distance(std::sregex_iterator(applied.begin(), applied.end(), item), std::sregex_iterator()));
}

// The keys the reload warned need a restart.
std::vector<std::string> restart_warnings(const std::string& log, std::size_t from) {
    std::vector<std::string> out;
    const std::string mark = "config change: `";
    for (auto at = log.find(mark, from); at != std::string::npos; at = log.find(mark, at + 1)) {
        const auto end = log.find('`', at + mark.size());
        out.push_back(log.substr(at + mark.size(), end - at - mark.size()));
    }
    return out;
}

// Whether the restart warning `name` is about the key at `path`: the key or a table around it.
bool warns_of(const std::string& name, const std::string& path) {
    return path == name || (path.size() > name.size() && path.starts_with(name) && path[name.size()] == '.');
}

class ConfigReference : public DaemonTest {
protected:
    std::size_t reloads() const { return times_said(daemon->stderr_text(), "config hot-reload complete"); }
};

TEST_F(ConfigReference, EachKeyIsAppliedByAReloadOrWaitsForARestartAsTheReferenceSays) {
    VelkdProcess::Options options;
    // Nothing a change turns on reaches further than loopback.
    options.extra_config = "token = \"" + kTestToken + "\"\nlog_filter = \"warn,velk_daemon::lifecycle=info\"\n" +
                           "[notes]\nendpoint = \"http://127.0.0.1:9\"\nbucket = \"b\"\nregion = \"r\"\n" +
                           "local_dir = " + toml_quoted((dir.path() / "vault").string()) + "\n";
    start_daemon(options);
    ASSERT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("config watcher started") != std::string::npos; }, 30s));
    const auto rows = reference_rows();
    ASSERT_GT(rows.size(), 50u);
    for (const auto& row : rows) {
        // A table is changed key by key, by the rows of its own section; a table of strings is a value.
        if (row.type.find("table") != std::string::npos && row.type != "table of strings") continue;
        SCOPED_TRACE(row.path() + " (" + row.reload + ")");
        const auto values = kValues.find(row.path());
        ASSERT_NE(values, kValues.end()) << "the reference lists a key this test does not change";
        toml::table root = toml::parse(read_file(daemon->config_path()));
        const auto steps = file_steps(row.path());
        toml::table& table = holder(root, steps);
        const auto* now = table.get(steps.back().name);
        std::string value;
        for (std::string v : values->second) {
            for (auto at = v.find('@'); at != std::string::npos; at = v.find('@'))
                v.replace(at, 1, dir.path().string());
            if (v == "#") v = std::to_string(free_loopback_port());
            if (!now || node_text(*now) != node_text(*parsed(v).get("v"))) {
                value = v;
                break;
            }
        }
        ASSERT_FALSE(value.empty());
        set_value(table, steps.back().name, value);
        std::ostringstream text;
        text << root << "\n";

        const std::size_t before = reloads();
        const std::size_t from = daemon->stderr_text().size();
        write_file(daemon->config_path(), text.str());
        ASSERT_TRUE(wait_until([&] { return reloads() > before; }, 30s)) << "no reload";
        const std::string log = daemon->stderr_text();
        const std::string applied = applied_text(log, from);
        const auto warnings = restart_warnings(log, from);
        const bool warned = std::any_of(warnings.begin(), warnings.end(),
                                        [&](const auto& w) { return warns_of(w, applied_name(row)); });
        if (row.reload == "restart required") {
            EXPECT_TRUE(warned) << log.substr(from);
            EXPECT_EQ(applied, "nothing") << log.substr(from);
            continue;
        }
        if (row.reload == "offers the command again") {
            // Set back at once: the Claude command comes back to the commands, unless they hold it.
            EXPECT_FALSE(warned) << log.substr(from);
            if (applied != "nothing") {
                EXPECT_TRUE(applied.starts_with("commands=")) << applied;
                EXPECT_NE(applied.find("Claude"), std::string::npos) << applied;
                EXPECT_EQ(applied_items(applied), 1u) << applied;
            }
            continue;
        }
        ASSERT_EQ(row.reload, "applies it");
        EXPECT_FALSE(warned) << log.substr(from);
        // The one change, by its name, and its value unless it is a secret's.
        const std::string name = applied_name(row);
        const bool secret = std::find(kSecrets.begin(), kSecrets.end(), row.path()) != kSecrets.end();
        const std::string tail = applied.substr(std::min(applied.size(), name.size()));
        EXPECT_TRUE(applied.starts_with(name)) << applied;
        if (row.type == "table of strings") {
            EXPECT_TRUE(tail.starts_with(".")) << applied;
        } else if (secret) {
            EXPECT_EQ(tail, " (secret)") << applied;
        } else {
            EXPECT_TRUE(tail.starts_with("=")) << applied;
        }
        EXPECT_EQ(applied_items(applied), 1u) << "more than the one change: " << applied;
        if (secret) {
            const std::string said = row.path() == "env" ? "from the file" : value.substr(1, value.size() - 2);
            EXPECT_EQ(log.find(said, from), std::string::npos) << log.substr(from);
        }
    }
}

// The times the daemon writes into the file are in the unit the reference gives them.
TEST_F(ConfigReference, TheTimesTheDaemonWritesAreInTheReferencesUnit) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    std::optional<Row> row;
    for (const auto& r : reference_rows())
        if (r.path() == "notes.updated_at") row = r;
    ASSERT_TRUE(row);
    const bool millis = row->about.find("(Unix milliseconds)") != std::string::npos;
    ASSERT_TRUE(millis || row->about.find("(Unix seconds)") != std::string::npos) << row->about;
    const auto now = [&] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        return millis ? std::chrono::duration_cast<std::chrono::milliseconds>(since).count()
                      : std::chrono::duration_cast<std::chrono::seconds>(since).count();
    };
    TypedClient c(daemon->port(), kTestToken);
    cm::SetNotesSettings set;
    set.enabled = false;
    set.local_dir = (dir.path() / "vault").string();
    set.bucket = "b";
    set.endpoint = "http://127.0.0.1:9";
    set.region = "r";
    set.sync_interval_secs = 300;
    const auto before = now();
    c.send(set);
    ASSERT_TRUE(c.next<sm::NotesSettings>({}, 30s));
    const auto after = now();
    const auto written = toml::parse_file(daemon->config_path().string())["notes"]["updated_at"].value<std::int64_t>();
    ASSERT_TRUE(written);
    EXPECT_GE(*written, before);
    EXPECT_LE(*written, after);
}

// A start refused for a value of the file quotes the line as the user typed it, unless the line
// sets a secret: then its value is masked.
TEST(ConfigReferenceStart, ARefusedStartQuotesTheLineAsTypedUnlessItSetsASecret) {
    const struct {
        std::string text, shown, hidden;
    } cases[] = {
        {"[update]\nchannel = \"bogus\"\n", "channel = \"bogus\"", ""},
        {"[notes]\nbucket = 5\n", "bucket = 5", ""},
        {"[update]\ntoken = 12345\n", "token = *****", "12345"},
        {"[notes]\nsecret_key = 12345\n", "secret_key = *****", "12345"},
        {"[env]\nOPENAI_API_KEY = sk-typed-bare\n", "OPENAI_API_KEY = ", "sk-typed-bare"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir dir;
        VelkdProcess::Options options;
        options.write_config = false;
        VelkdProcess daemon(dir.path(), options);
        write_file(daemon.config_path(), "token = \"t\"\n" + c.text);
        const RefusedStart run = start_refused(daemon);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        if (!c.hidden.empty()) EXPECT_EQ(run.err.find(c.hidden), std::string::npos) << run.err;
    }
}

// An audit log whose folder is not there: the folder is made, and the start says so where an
// operator reads it (the default filter).
TEST_F(ConfigReference, AnAuditLogFolderThatIsNotThereIsMadeAndSaidSo) {
    const fs::path folder = dir.path() / "not" / "there" / "yet";
    VelkdProcess::Options options;
    options.unset_env.push_back("SPDLOG_LEVEL");
    options.extra_config =
        "token = \"" + kTestToken + "\"\naudit_log_path = " + toml_quoted((folder / "audit.log").string()) + "\n";
    start_daemon(options);
    const std::string err = daemon->stderr_text();
    EXPECT_NE(err.find("audit log folder did not exist - made it path=" + folder.string()), std::string::npos) << err;
    { TypedClient c(daemon->port(), kTestToken); }
    EXPECT_TRUE(
        wait_until([&] { return read_file(folder / "audit.log").find("auth_success") != std::string::npos; }, 30s));
}

}  // namespace
}  // namespace config_reference_e2e
}  // namespace velk::test
