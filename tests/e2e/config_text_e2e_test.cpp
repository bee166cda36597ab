// What the daemon writes into config.toml leaves the user's text alone: a file that does not
// parse is not written at all, and a change keeps every comment, blank line and key where the
// user put them.
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace config_text_e2e {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// Gives an empty string when no cluster configuration arrives, so the tests assert that the result
// is not empty before they hand it to Uuid::parse.
std::string own_node_id(TypedClient& client) {
    client.send(wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    auto config = client.next<sm::ClusterConfig>();
    return config ? config->node_id : std::string();
}

// The answer to a settings change: whether it was done, and what the daemon said.
std::pair<bool, std::string> outcome(TypedClient& client, const wire::ClientMessage& request) {
    client.send(request);
    // Only an ack or an error counts as the answer; a message of another kind does not satisfy the
    // predicate.
    auto reply = client.next_matching(
        [](const wire::ServerMessage& m) { return m.get_if<sm::ClusterActionAck>() || m.get_if<sm::Error>(); });
    if (!reply) return {false, "no answer"};
    if (const auto* ack = reply->get_if<sm::ClusterActionAck>()) return {ack->ok, ack->message};
    // The predicate let through just two kinds, so a reply that is not an ack holds an error and
    // the pointer is not null here.
    return {false, reply->get_if<sm::Error>()->message};
}

// The order matters: the kept-text test expects exactly two entries, "sh" first and "edited"
// second, both in the file and in the daemon's answer after a restart.
wire::ClientMessage commands_request(const std::string& own) {
    wire::NodeCommand sh;
    sh.name = "sh";
    sh.program = "/bin/sh";
    wire::NodeCommand edited;
    edited.name = "edited";
    edited.program = "/bin/true";
    return cm::UpdateNodeCommands{Uuid::parse(own), {sh, edited}};
}

// Searches everything logged since the start, so it stays true once the text has appeared. For a
// message that may come more than once, count its occurrences or search from a remembered offset,
// as the stale-copy test does.
bool said(const VelkdProcess& daemon, const std::string& part) {
    return daemon.stderr_text().find(part) != std::string::npos;
}

class ConfigFileWrites : public DaemonTest {};

TEST_F(ConfigFileWrites, AChangeWhileTheFileDoesNotParseIsRefusedAndTheFileKept) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    TypedClient client(daemon->port(), kTestToken);
    const std::string own = own_node_id(client);
    ASSERT_FALSE(own.empty());

    // The user is half-way through an edit.
    const std::string path = daemon->config_path().string();
    const std::string before = read_file(daemon->config_path());
    // The string after `half` has no closing quote, and a basic TOML string cannot run over a line
    // end, so the whole file fails to parse although everything in `before` is still valid.
    const std::string typing = before + "\n[my_new_section]\nhalf = \"edit\n";
    write_file(daemon->config_path(), typing);
    // The requests are sent only after the daemon has logged that it met the broken file and kept
    // its running configuration.
    ASSERT_TRUE(wait_until([&] { return said(*daemon, "failed to reload config - keeping existing config"); }, 30s));

    // All three changes fail for the same reason but word it differently: the rename reports the
    // save error directly, while the other two put the name of their own operation in front.
    const struct {
        wire::ClientMessage request;
        std::string family;  // how the refusal begins, before the file's own error
    } changes[] = {
        {cm::RenameNode{Uuid::parse(own), "renamed"}, "failed to save config: "},
        {cm::UpdateNodeDefaults{Uuid::parse(own), "/bin/bash", std::nullopt},
         "failed to update node defaults: failed to save config: "},
        {commands_request(own), "failed to update node commands: failed to save config: "},
    };
    for (const auto& change : changes) {
        auto [ok, text] = outcome(client, change.request);
        EXPECT_FALSE(ok) << text;
        // rfind with position 0 can match only at the very start, so this is a prefix test: the
        // family, then the path, then the reason, with nothing before them.
        EXPECT_EQ(
            text.rfind(change.family + "config file " + path + " does not parse, so the change was not written", 0), 0u)
            << text;
        EXPECT_NE(text.find("TOML parse error at line"), std::string::npos) << text;
        // Compared after each request, byte for byte, so a refusal that had still touched the file
        // would be pinned to the change that did it.
        EXPECT_EQ(read_file(daemon->config_path()), typing);
    }
    EXPECT_TRUE(
        said(*daemon, "config.toml does not parse - a settings change is not written, to keep the file as it is"));

    // The edit finished, the change goes through and the user's lines stay.
    std::string done = typing;
    // The last character is the newline, so size() - 1 puts the quote in front of it: `half =
    // "edit` becomes `half = "edit"` and the line end stays.
    done.insert(done.size() - 1, "\"");
    write_file(daemon->config_path(), done);
    // The section can be reported as unknown only once the file parses, so this line shows that
    // the daemon has read the finished edit before the rename is sent.
    ASSERT_TRUE(wait_until([&] { return said(*daemon, "unknown section `my_new_section`"); }, 30s));
    // The same rename that was refused above, so the state of the file is what makes the
    // difference.
    auto [ok, text] = outcome(client, cm::RenameNode{Uuid::parse(own), "renamed"});
    EXPECT_TRUE(ok) << text;
    const std::string saved = read_file(daemon->config_path());
    // The pattern starts and ends with a newline, so the header must begin its line and the key
    // must follow directly below it, with its value unchanged.
    EXPECT_NE(saved.find("\n[my_new_section]\nhalf = \"edit\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("display_name = \"renamed\""), std::string::npos) << saved;
}

// An editor holds the file as it was before a client's change, and saves it with an edit of its
// own: the reload says so, keeps what the client changed (in the file too) and takes the edit. The
// same save made again is taken whole.
TEST_F(ConfigFileWrites, ASaveFromACopyOlderThanAClientsChangeKeepsTheChangeAndSaysSo) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    // The test depends on the daemon noticing writes made from outside, so it touches nothing
    // until the watcher is running.
    ASSERT_TRUE(wait_until([&] { return said(*daemon, "config watcher started"); }, 30s));
    TypedClient client(daemon->port(), kTestToken);
    const std::string own = own_node_id(client);
    ASSERT_FALSE(own.empty());
    // Counts the completed reloads in the whole log so far. A caller notes the count, causes a
    // write and waits for a higher one; searching for the message alone would be satisfied by an
    // earlier reload.
    const auto reloads = [&] {
        const std::string log = daemon->stderr_text();
        std::size_t n = 0;
        for (auto at = log.find("config hot-reload complete"); at != std::string::npos;
             at = log.find("config hot-reload complete", at + 1))
            ++n;
        return n;
    };
    // Read after the start but before any client change, so the copy has the settings of a running
    // daemon and lacks the new name and shell.
    const std::string buffer = read_file(daemon->config_path());

    // The client's changes, written and read back by the daemon.
    std::size_t before = reloads();
    ASSERT_TRUE(outcome(client, cm::RenameNode{Uuid::parse(own), "from-the-client"}).first);
    ASSERT_TRUE(outcome(client, cm::UpdateNodeDefaults{Uuid::parse(own), "/bin/bash", std::nullopt}).first);
    // Any increase will do: two changes written close together may be picked up by a single
    // reload, so an exact count of two is not expected.
    ASSERT_TRUE(wait_until([&] { return reloads() > before; }, 30s));
    // The new name has to be on disk before the old copy overwrites it, or the save below would
    // not be undoing anything.
    ASSERT_NE(read_file(daemon->config_path()).find("from-the-client"), std::string::npos);

    // The editor's save: its buffer, with its one edit.
    const std::string edited = "persistent_sessions = true\n" + buffer;
    // Marks where the log ends now, so that the checks below see only what this save causes.
    const std::size_t from = daemon->stderr_text().size();
    // Must be taken before the write; a quick reload would otherwise already be in the count, and
    // the wait for a higher one would run out.
    before = reloads();
    // The added key stands first in the text because TOML assigns every key below a header to that
    // header's table; at the end of the buffer it would no longer be a top-level key.
    write_file(daemon->config_path(), edited);
    ASSERT_TRUE(wait_until([&] { return reloads() > before; }, 30s));
    const std::string log = daemon->stderr_text().substr(from);
    // Two requests account for three keys: the rename for `cluster.display_name` and
    // `display_name`, the defaults for `default_pty_shell`. The field sent as nullopt adds none.
    EXPECT_NE(log.find("WARN velk_daemon::config: config.toml was saved from a copy older than changes made through "
                       "the daemon - kept them and wrote them back (save the file again to undo them) "
                       "keys=\"cluster.display_name, default_pty_shell, display_name\""),
              std::string::npos)
        << log;
    // The closing quote right after `true` is part of the check: the editor's own edit is the only
    // thing this reload applied, and the kept values are not listed as changes.
    EXPECT_NE(log.find("config hot-reload complete applied=\"persistent_sessions=true\""), std::string::npos) << log;
    const std::string file = read_file(daemon->config_path());
    for (const char* line :
         {"persistent_sessions = true", "display_name = \"from-the-client\"", "default_pty_shell = \"/bin/bash\""})
        EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
    // A new connection is told the node's name when it authenticates, which shows that the running
    // daemon kept the name and not just the file.
    EXPECT_EQ(TypedClient(daemon->port(), kTestToken).auth_result().node_name,
              std::optional<std::string>("from-the-client"));

    // Saved again as the editor has it: the user meant it.
    before = reloads();
    // The warning from the first save is still in the log, so the check that it is absent must
    // start from this offset.
    const std::size_t again = daemon->stderr_text().size();
    // The bytes are those of the first save, but the daemon has since written the client's keys
    // back, so the file on disk does change again.
    write_file(daemon->config_path(), edited);
    ASSERT_TRUE(wait_until([&] { return reloads() > before; }, 30s));
    const std::string taken = daemon->stderr_text().substr(again);
    EXPECT_EQ(taken.find("was saved from a copy older"), std::string::npos) << taken;
    // The buffer has no `display_name`, and this time its absence is taken as a removal instead of
    // being filled in again.
    EXPECT_NE(taken.find("display_name (removed)"), std::string::npos) << taken;
    EXPECT_EQ(read_file(daemon->config_path()).find("from-the-client"), std::string::npos);
}

// The name becomes the suffix of the generated test name, so it has to be unique and made of
// characters GoogleTest accepts there.
struct UserFile {
    std::string name;
    std::string text;  // {PORT}, {PEER} and {TOKEN} stand for the test's own
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// UserFile. It keeps the parameter short in test output.
void PrintTo(const UserFile& f, std::ostream* os) { *os << f.name; }

// Drops the newlines and keeps empty lines: "a\n\nb" gives "a", "" and "b". A final newline adds
// no empty line, and a last line without one still counts, because `at` then moves past the end
// and stops the loop.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    // Both ends are inclusive, hence the + 1: in "  a b " the text runs from 2 to 4, which is 3
    // characters.
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// True only for a line that holds nothing but a comment; one that follows a key on the same line
// is handled by line_end_comments.
bool is_comment(const std::string& line) { return trimmed(line).rfind('#', 0) == 0; }

// What a line of keys or a header stands for, whatever its value: its key, or its header.
std::string anchor(const std::string& line) {
    std::string t = trimmed(line);
    if (auto hash = t.find(" #"); hash != std::string::npos) t = trimmed(t.substr(0, hash));
    // A header keeps its brackets, so `[cluster]` is never mistaken for a key called `cluster`. A
    // dotted key also stays whole: `cluster.peer_port` and `peer_port` are different anchors.
    if (t.rfind('[', 0) == 0) return t;
    if (auto eq = t.find('='); eq != std::string::npos) return trimmed(t.substr(0, eq));
    return t;
}

// Both neighbours are recorded because a new key may be inserted on either side of a comment;
// comments_kept needs just one of them to be unchanged.
struct CommentPlace {
    std::string comment;
    std::string before;  // the anchor of the nearest line of keys above it ("" at the top)
    std::string after;   // below it ("" at the end)
};

// Blank lines and other comments are skipped in both directions, so each line of a comment block
// gets the same neighbours. In the first sample, `# the cluster` lies between `token` and
// `[cluster]`, and `# edited by hand` between "" and `bind`.
std::vector<CommentPlace> comment_places(const std::string& text) {
    const auto lines = lines_of(text);
    std::vector<CommentPlace> out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!is_comment(lines[i])) continue;
        CommentPlace p{trimmed(lines[i]), "", ""};
        // The index is unsigned, so it is tested before it is lowered: the loop visits i - 1 down
        // to 0, and nothing at all when the comment is the first line.
        for (std::size_t j = i; j-- > 0;)
            if (!trimmed(lines[j]).empty() && !is_comment(lines[j])) {
                p.before = anchor(lines[j]);
                break;
            }
        for (std::size_t j = i + 1; j < lines.size(); ++j)
            if (!trimmed(lines[j]).empty() && !is_comment(lines[j])) {
                p.after = anchor(lines[j]);
                break;
            }
        out.push_back(p);
    }
    return out;
}

// Comments that end a line of keys, with the key of their line.
std::vector<std::pair<std::string, std::string>> line_end_comments(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : lines_of(text)) {
        // A line that is wholly a comment has no key of its own and is already covered by
        // comment_places.
        if (is_comment(line)) continue;
        if (auto hash = line.find(" #"); hash != std::string::npos)
            out.emplace_back(anchor(line), trimmed(line.substr(hash)));
    }
    return out;
}

// Every comment of `original` stands in `now` in the same order, beside the same key or header
// (above or below it), and each comment that ended a line still ends the line of the same key.
::testing::AssertionResult comments_kept(const std::string& original, const std::string& now) {
    const auto was = comment_places(original);
    const auto is = comment_places(now);
    // Moves only forward through the comments of `now`. That enforces the order, makes two equal
    // comments need two separate matches, and lets comments that are only in `now` be passed over.
    std::size_t at = 0;
    for (const auto& c : was) {
        while (at < is.size() && is[at].comment != c.comment) ++at;
        if (at == is.size()) return ::testing::AssertionFailure() << "`" << c.comment << "` is gone or moved:\n" << now;
        // Fails only when both neighbours differ. If a table is added below a closing `# the end`,
        // its `after` is no longer "", but `before` still names the same key and the comment
        // counts as kept.
        if (is[at].before != c.before && is[at].after != c.after)
            return ::testing::AssertionFailure()
                   << "`" << c.comment << "` no longer stands by `" << c.before << "` or `" << c.after << "`:\n"
                   << now;
        ++at;
    }
    // These are matched as pairs of key and comment, wherever the line now stands. The value is
    // not compared, so `default_pty_shell = "/bin/sh" # for now` may get a new shell but must keep
    // its ending.
    const auto ends = line_end_comments(now);
    for (const auto& c : line_end_comments(original))
        if (std::find(ends.begin(), ends.end(), c) == ends.end())
            return ::testing::AssertionFailure()
                   << "`" << c.second << "` no longer ends the line of `" << c.first << "`:\n"
                   << now;
    return ::testing::AssertionSuccess();
}

class ConfigTextKept : public DaemonTest, public ::testing::WithParamInterface<UserFile> {};

TEST_P(ConfigTextKept, ThroughTheFirstStartAndThreeSettingsChanges) {
    std::string original;
    VelkdProcess::Options options;
    // The file is written by the callback below instead, because the sample texts need the port of
    // the process that is about to start.
    options.write_config = false;
    const int peer_port = free_loopback_port();
    start_daemon(options, "", [&](VelkdProcess& p) {
        original = GetParam().text;
        // The braces are escaped because a bare `{` is a repetition operator in a regular
        // expression.
        original = std::regex_replace(original, std::regex("\\{PORT\\}"), std::to_string(p.port()));
        original = std::regex_replace(original, std::regex("\\{PEER\\}"), std::to_string(peer_port));
        original = std::regex_replace(original, std::regex("\\{TOKEN\\}"), kTestToken);
        write_file(p.config_path(), original);
    });
    // The first start writes what it generated (the node id, the cluster and SSH secrets, the commands).
    std::string now = read_file(daemon->config_path());
    // Proves that the first start really rewrote the file; with an untouched file, the comparison
    // of comments would pass without testing anything.
    EXPECT_NE(now, original);
    EXPECT_TRUE(comments_kept(original, now)) << "after the first start";

    TypedClient client(daemon->port(), kTestToken);
    const std::string own = own_node_id(client);
    ASSERT_FALSE(own.empty());
    // Sent one after another to the same daemon, so each works on the file the previous one left.
    // Unlike the earlier test, the defaults include a session user, which is looked up in the file
    // below.
    const wire::ClientMessage changes[] = {
        cm::RenameNode{Uuid::parse(own), "renamed"},
        cm::UpdateNodeDefaults{Uuid::parse(own), "/bin/bash", "nobody"},
        commands_request(own),
    };
    for (const auto& change : changes) {
        auto [ok, text] = outcome(client, change);
        ASSERT_TRUE(ok) << text;
        now = read_file(daemon->config_path());
        // Always measured against the user's own text and not the previous step, so a loss cannot
        // become the new yardstick.
        EXPECT_TRUE(comments_kept(original, now)) << "after " << wire::serialize_client_message(change);
    }
    // A change that adds a table of its own.
    client.send(cm::SetOpenRouterSettings{"sk-or-kept"});
    // This request is answered with the settings themselves and not with an ack, so outcome() does
    // not fit. Waiting for the answer also keeps the file from being read too early.
    ASSERT_TRUE(client.next<sm::OpenRouterSettings>());
    now = read_file(daemon->config_path());
    EXPECT_TRUE(comments_kept(original, now)) << "after set_open_router_settings";
    EXPECT_FALSE(std::filesystem::exists(daemon->dir() / "config.toml.bak"));

    // A plain TOML reader reads the user's values and the daemon's.
    const toml::table file = toml::parse(now);
    // The lookups are the same for all samples, since TOML reads a header, a dotted key and an
    // inline table as the same structure. A missing key yields an empty optional, which fails the
    // comparison without throwing.
    EXPECT_EQ(file["bind"].value<std::string>(), "127.0.0.1");
    EXPECT_EQ(file["port"].value<int64_t>(), daemon->port());
    EXPECT_EQ(file["token"].value<std::string>(), kTestToken);
    EXPECT_EQ(file["cluster"]["peer_port"].value<int64_t>(), peer_port);
    EXPECT_EQ(file["cluster"]["node_id"].value<std::string>(), own);
    EXPECT_EQ(file["update"]["auto_check"].value<bool>(), false);
    EXPECT_EQ(file["tunnel"]["relay_url"].value<std::string>(), "https://127.0.0.1:9");
    // Also checks placement: a top-level key written after the last header, such as `[my_plugin]`,
    // would belong to that table and not be found here.
    EXPECT_EQ(file["display_name"].value<std::string>(), "renamed");
    EXPECT_EQ(file["default_pty_shell"].value<std::string>(), "/bin/bash");
    EXPECT_EQ(file["default_session_user"].value<std::string>(), "nobody");
    EXPECT_EQ(file["openrouter"]["api_key"].value<std::string>(), "sk-or-kept");
    const auto* commands = file["commands"].as_array();
    // One sample already has an `sh` entry, so a size of 2 also shows that it was not duplicated.
    // The null test comes first, and the entries are indexed only once this has passed.
    ASSERT_TRUE(commands && commands->size() == 2) << now;
    EXPECT_EQ((*commands)[0].as_table()->at("name").value<std::string>(), "sh");
    EXPECT_EQ((*commands)[1].as_table()->at("name").value<std::string>(), "edited");

    // And the daemon starts on it again with what it was told.
    restart_daemon();
    TypedClient again(daemon->port(), kTestToken);
    // Asks the restarted daemon instead of reading the file again, so the answers show what it
    // loaded.
    again.send(wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    auto config = again.next<sm::ClusterConfig>();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->node_id, own);
    EXPECT_EQ(config->default_pty_shell.value_or(""), "/bin/bash");
    ASSERT_EQ(config->commands.size(), 2u);
    EXPECT_EQ(config->commands[1].name, "edited");
    // The second start finds everything it needs in the file and leaves it byte for byte as it
    // was.
    EXPECT_EQ(read_file(daemon->config_path()), now);
}

// The samples write the same settings in different TOML forms. A new one needs the bind address,
// port, token, peer port, `auto_check` and relay URL with these values, because the test body
// checks them for every sample.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigTextKept,
    ::testing::Values(UserFile{"CommentsEverywhere",
                               "# velkd on my laptop\n"
                               "# edited by hand\n"
                               "\n"
                               "bind = \"127.0.0.1\"   # loopback only\n"
                               "port = {PORT}\n"
                               "# the clients' token\n"
                               "token = \"{TOKEN}\"  # keep it secret\n"
                               "\n"
                               "# the cluster\n"
                               "[cluster]\n"
                               "# a port of its own\n"
                               "peer_port = {PEER}   # free\n"
                               "\n"
                               "[update]\n"
                               "auto_check = false  # no update checks here\n"
                               "manifest_url = \"https://127.0.0.1:9/\"\n"
                               "\n"
                               "[tunnel]\n"
                               "relay_url = \"https://127.0.0.1:9\"\n"
                               "# the end\n"},
                      UserFile{"DottedAndInlineForms",
                               "# short forms\n"
                               "bind = \"127.0.0.1\"\n"
                               "port = {PORT}\n"
                               "token = \"{TOKEN}\"\n"
                               "cluster.peer_port = {PEER}  # dotted\n"
                               "update = { auto_check = false, manifest_url = \"https://127.0.0.1:9/\" }  # inline\n"
                               "tunnel.relay_url = \"https://127.0.0.1:9\"\n"
                               "# no newline at the end"},
                      UserFile{"CommandsOfTheirOwn",
                               "bind = \"127.0.0.1\"\n"
                               "port = {PORT}\n"
                               "token = \"{TOKEN}\"\n"
                               "default_pty_shell = \"/bin/sh\" # for now\n"
                               "\n"
                               "# my shell, first\n"
                               "[[commands]]  # the one I use\n"
                               "name = \"sh\"\n"
                               "# as it is\n"
                               "program = \"/bin/sh\"\n"
                               "\n"
                               "[cluster]\n"
                               "peer_port = {PEER}\n"
                               "[update]\n"
                               "auto_check = false\n"
                               "manifest_url = \"https://127.0.0.1:9/\"\n"
                               "[tunnel]\n"
                               "relay_url = \"https://127.0.0.1:9\"\n"
                               "\n"
                               "# that was all\n"},
                      UserFile{"AnUnknownTableLastThenAComment",
                               "bind = \"127.0.0.1\"\n"
                               "port = {PORT}\n"
                               "token = \"{TOKEN}\"\n"
                               "[cluster]\n"
                               "peer_port = {PEER}\n"
                               "[update]\n"
                               "auto_check = false\n"
                               "manifest_url = \"https://127.0.0.1:9/\"\n"
                               "[tunnel]\n"
                               "relay_url = \"https://127.0.0.1:9\"\n"
                               "\n"
                               "[my_plugin]  # another program's\n"
                               "level = 3\n"
                               "# the end\n"}),
    [](const ::testing::TestParamInfo<UserFile>& info) { return info.param.name; });

}  // namespace
}  // namespace config_text_e2e
}  // namespace velk::test
