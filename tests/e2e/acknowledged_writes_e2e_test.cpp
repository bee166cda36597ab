// A bad day for the data directory, or for the file system holding config.toml: it fills up while
// the daemon runs. Every write a client makes then is either refused with one clear error or
// stored, and a restart shows exactly what was acknowledged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "daemon/db/database.hpp"
#include "daemon/db/sessions.hpp"
#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/small_file_system.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/json_text.hpp"
#include "wire/messages.hpp"

namespace velk::test::acknowledged_writes {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;

// A reply decoded strictly: the one of the types asked for, or the error.
struct Answer {
    wire::ServerMessage message;
    std::string error() const {
        if (const auto* e = message.get_if<sm::Error>()) return e->message;
        if (const auto* e = message.get_if<sm::SshError>()) return e->message;
        if (const auto* e = message.get_if<sm::WorktreeError>()) return e->message;
        if (const auto* e = message.get_if<sm::NotesSettingsError>()) return e->message;
        return {};
    }
};

class Client {
public:
    explicit Client(int port) : client_(port, kTestToken, "bad-day") {}

    // Sends `request` and waits for the reply of `kind` (one `mine` takes, when given: every
    // client is also told of changes, which may still be on their way) or an error. Other news
    // keeps coming (the cluster status, each few seconds): the reply has a minute in all.
    using Mine = std::function<bool(const wire::ServerMessage&)>;
    std::optional<Answer> ask(const wire::ClientMessage& request, K kind, const Mine& mine = {}) {
        // What came before the request (a change pushed to every client) answers nothing of it.
        while (client_.read(std::chrono::milliseconds(0))) {
        }
        client_.send(request);
        auto m = client_.next_matching(
            [&](const wire::ServerMessage& m) {
                return (m.kind() == kind && (!mine || mine(m))) || m.kind() == K::Error || m.kind() == K::SshError ||
                       m.kind() == K::WorktreeError || m.kind() == K::NotesSettingsError;
            },
            std::chrono::seconds(60));
        if (!m) return std::nullopt;
        return Answer{std::move(*m)};
    }

    std::map<std::string, std::string> projects() {  // id -> description
        std::map<std::string, std::string> out;
        auto list = ask(request(wire::ClientMessage::Kind::ListProjects), wire::ServerMessage::Kind::ProjectList);
        EXPECT_TRUE(list && list->message.get_if<sm::ProjectList>());
        if (list && list->message.get_if<sm::ProjectList>())
            for (const auto& p : list->message.get_if<sm::ProjectList>()->projects)
                out[p.id.to_string()] = p.description.value_or("");
        return out;
    }

    std::map<std::string, std::string> tasks() {  // id -> name
        std::map<std::string, std::string> out;
        auto list = ask(request(wire::ClientMessage::Kind::ListTasks), wire::ServerMessage::Kind::TaskList);
        EXPECT_TRUE(list && list->message.get_if<sm::TaskList>());
        if (list && list->message.get_if<sm::TaskList>())
            for (const auto& t : list->message.get_if<sm::TaskList>()->tasks)
                out[t.id.to_string()] = t.name.value_or("");
        return out;
    }

    std::map<std::string, std::string> teams() {  // id -> name
        std::map<std::string, std::string> out;
        auto list = ask(request(wire::ClientMessage::Kind::ListTeams), wire::ServerMessage::Kind::TeamList);
        EXPECT_TRUE(list && list->message.get_if<sm::TeamList>());
        if (list && list->message.get_if<sm::TeamList>())
            for (const auto& t : list->message.get_if<sm::TeamList>()->teams) out[t.id.to_string()] = t.name;
        return out;
    }

    std::map<std::string, std::string> sessions() {  // id -> "name#tag,tag"
        std::map<std::string, std::string> out;
        auto list = ask(request(wire::ClientMessage::Kind::ListSessions), wire::ServerMessage::Kind::SessionList);
        EXPECT_TRUE(list && list->message.get_if<sm::SessionList>());
        if (list && list->message.get_if<sm::SessionList>())
            for (const auto& s : list->message.get_if<sm::SessionList>()->sessions) {
                std::string shown = s.name.value_or("") + "#";
                for (const auto& t : s.tags) shown += (shown.back() == '#' ? "" : ",") + t;
                out[s.id.to_string()] = shown;
            }
        return out;
    }

    std::vector<std::string> team_messages(const std::string& team) {  // payloads, oldest first
        std::vector<std::string> out;
        auto history = ask(cm::GetTeamMessages{Uuid::parse(team)}, wire::ServerMessage::Kind::TeamMessageHistory);
        EXPECT_TRUE(history && history->message.get_if<sm::TeamMessageHistory>());
        if (history && history->message.get_if<sm::TeamMessageHistory>())
            for (const auto& m : history->message.get_if<sm::TeamMessageHistory>()->messages) out.push_back(m.payload);
        return out;
    }

    std::map<std::string, std::string> worktrees(const std::string& project) {  // path -> base
        std::map<std::string, std::string> out;
        auto list = ask(cm::ListWorktrees{Uuid::parse(project)}, wire::ServerMessage::Kind::WorktreeList);
        EXPECT_TRUE(list && list->message.get_if<sm::WorktreeList>());
        if (list && list->message.get_if<sm::WorktreeList>())
            for (const auto& w : list->message.get_if<sm::WorktreeList>()->worktrees) out[w.path] = w.base_sha;
        return out;
    }

    std::set<std::string> ssh_connections() {  // names
        std::set<std::string> out;
        auto list =
            ask(request(wire::ClientMessage::Kind::ListSshConnections), wire::ServerMessage::Kind::SshConnections);
        EXPECT_TRUE(list && list->message.get_if<sm::SshConnections>());
        if (list && list->message.get_if<sm::SshConnections>())
            for (const auto& c : list->message.get_if<sm::SshConnections>()->connections) out.insert(c.name);
        return out;
    }

    // This node's own settings, by field: what get_cluster_config, cluster_status and the other
    // settings requests tell of those config.toml holds.
    std::map<std::string, std::string> node_settings() {
        std::map<std::string, std::string> out;
        auto config =
            ask(request(wire::ClientMessage::Kind::GetClusterConfig), wire::ServerMessage::Kind::ClusterConfig);
        EXPECT_TRUE(config && config->message.get_if<sm::ClusterConfig>());
        if (config && config->message.get_if<sm::ClusterConfig>()) {
            const auto& c = *config->message.get_if<sm::ClusterConfig>();
            for (const auto& command : c.commands) out["commands"] += command.name + ";";
            out["shell"] = c.default_pty_shell.value_or("");
            out["user"] = c.default_session_user.value_or("");
            std::map<std::string, std::string> keys(c.keyboard_shortcuts.begin(), c.keyboard_shortcuts.end());
            for (const auto& [k, v] : keys) out["shortcuts"] += k + "=" + v + ";";
        }
        auto status = ask(request(wire::ClientMessage::Kind::ClusterStatus), wire::ServerMessage::Kind::ClusterStatus);
        EXPECT_TRUE(status && status->message.get_if<sm::ClusterStatus>());
        if (status && status->message.get_if<sm::ClusterStatus>())
            out["name"] = status->message.get_if<sm::ClusterStatus>()->cluster.display_name.value_or("");
        auto openrouter = ask(request(wire::ClientMessage::Kind::GetOpenRouterSettings),
                              wire::ServerMessage::Kind::OpenRouterSettings);
        EXPECT_TRUE(openrouter && openrouter->message.get_if<sm::OpenRouterSettings>());
        if (openrouter && openrouter->message.get_if<sm::OpenRouterSettings>())
            out["openrouter key"] =
                openrouter->message.get_if<sm::OpenRouterSettings>()->settings.api_key_set ? "set" : "";
        auto notes =
            ask(request(wire::ClientMessage::Kind::GetNotesSettings), wire::ServerMessage::Kind::NotesSettings);
        EXPECT_TRUE(notes && notes->message.get_if<sm::NotesSettings>());
        if (notes && notes->message.get_if<sm::NotesSettings>())
            out["notes bucket"] = notes->message.get_if<sm::NotesSettings>()->settings.bucket.value_or("");
        auto update = ask(request(wire::ClientMessage::Kind::GetRemoteUpdateSettings),
                          wire::ServerMessage::Kind::RemoteUpdateSettings);
        EXPECT_TRUE(update && update->message.get_if<sm::RemoteUpdateSettings>());
        if (update && update->message.get_if<sm::RemoteUpdateSettings>())
            out["update interval"] =
                std::to_string(update->message.get_if<sm::RemoteUpdateSettings>()->settings.interval_secs);
        return out;
    }

private:
    TypedClient client_;
};

class AcknowledgedWrites : public DaemonTest {
protected:
    // The folder on the small file system.
    virtual fs::path small_place() { return dir.path() / "data"; }

    // small_place() on a small file system of this test's own, in a mount namespace of its own.
    void SetUp() override {
        small_ = small_place();
        if (auto why_not = small_fs_.mount(small_, "24m"); !why_not.empty()) GTEST_SKIP() << why_not;
    }
    void TearDown() override {
        DaemonTest::TearDown();
        small_fs_.unmount();
    }

    // The stopped daemon's session rows, as Client::sessions() shows them.
    std::map<std::string, std::string> stored_sessions() {
        std::map<std::string, std::string> out;
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        for (const auto& row : db::db_load_sessions(*db)) {
            std::string shown = row.name.value_or("") + "#";
            for (const auto& t : wire::from_json_text<std::vector<std::string>>(row.tags))
                shown += (shown.back() == '#' ? "" : ",") + t;
            out[row.id.to_string()] = shown;
        }
        return out;
    }

    // Takes every free block of the file system.
    void fill() { small_fs_.fill(); }

    fs::path small_;
    SmallFileSystem small_fs_;
};

// A message of type M as `fill` makes it.
template <typename M>
M made(const std::function<void(M&)>& fill) {
    M m;
    fill(m);
    return m;
}

cm::SaveSshConnection ssh_request(const std::string& name) { return {ssh_connection(name)}; }

cm::CreateTask task_request(const std::string& name) {
    cm::CreateTask m;
    m.name = name;
    m.executor = wire::task_executor::Shell{"true"};
    m.working_dir = "/tmp";
    m.schedule = wire::task_schedule::Cron{"@yearly"};
    return m;
}

cm::CreateProject project_request(const std::string& name, const fs::path& root) {
    cm::CreateProject m;
    m.name = name;
    m.working_dir = root.string();
    return m;
}

cm::CreateWorktree worktree_request(const std::string& project, const std::string& short_desc) {
    return {Uuid::parse(project), short_desc, "HEAD"};
}

cm::CreateTeam team_request(const std::string& name, const fs::path& root) {
    cm::CreateTeam m;
    m.name = name;
    m.working_dir = root.string();
    m.headless = true;
    return m;
}

cm::RelayTeamMessage team_message_request(const std::string& team, const std::string& payload) {
    cm::RelayTeamMessage m;
    m.team_id = Uuid::parse(team);
    m.from_session_id = Uuid::new_v4();
    m.payload = payload;
    return m;
}

cm::NewSession session_request(const std::string& name) { return shell_request("/tmp", name); }

TEST_F(AcknowledgedWrites, AFullDataDirectoryRefusesWritesAndARestartShowsWhatWasAcknowledged) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    std::map<std::string, std::string> projects, tasks;  // what the daemon acknowledged
    std::map<std::string, std::string> teams, sessions;
    std::set<std::string> ssh;

    auto c = std::make_unique<Client>(daemon->port());
    for (const char* name : {"kept", "doomed"}) {
        const fs::path root = dir.path() / name;
        fs::create_directories(root);
        init_repo(root);
        commit_file(root, "README", "x\n", "first");
        auto made = c->ask(project_request(name, root), K::ProjectCreated);
        ASSERT_TRUE(made && made->error().empty()) << (made ? made->error() : "no reply");
        projects[made->message.get_if<sm::ProjectCreated>()->project.id.to_string()] = "";
    }
    const std::string kept = projects.begin()->first, doomed = std::next(projects.begin())->first;
    for (const char* name : {"steady", "gone"}) {
        auto made = c->ask(task_request(name), K::TaskCreated);
        ASSERT_TRUE(made && made->error().empty()) << (made ? made->error() : "no reply");
        tasks[made->message.get_if<sm::TaskCreated>()->task.id.to_string()] = name;
    }
    auto saved = c->ask(ssh_request("before"), K::SshConnectionSaved);
    ASSERT_TRUE(saved && saved->error().empty()) << (saved ? saved->error() : "no reply");
    ssh.insert("before");
    std::map<std::string, std::string> worktrees;
    auto branched = c->ask(worktree_request(kept, "before"), K::WorktreeCreated);
    ASSERT_TRUE(branched && branched->error().empty()) << (branched ? branched->error() : "no reply");
    worktrees[branched->message.get_if<sm::WorktreeCreated>()->worktree.path] =
        branched->message.get_if<sm::WorktreeCreated>()->worktree.base_sha;
    std::string gone;
    for (const auto& [id, name] : tasks)
        if (name == "gone") gone = id;
    for (const char* name : {"crew", "disbanded"}) {
        auto made = c->ask(team_request(name, dir.path()), K::TeamCreated);
        ASSERT_TRUE(made && made->error().empty()) << (made ? made->error() : "no reply");
        teams[made->message.get_if<sm::TeamCreated>()->team.id.to_string()] = name;
    }
    std::string crew, disbanded;
    for (const auto& [id, name] : teams) (name == "crew" ? crew : disbanded) = id;
    std::vector<std::string> messages{"hello"};
    auto relayed = c->ask(team_message_request(crew, "hello"), K::TeamMessage);
    ASSERT_TRUE(relayed && relayed->error().empty()) << (relayed ? relayed->error() : "no reply");
    auto opened = c->ask(session_request("before"), K::SessionCreated, [](const wire::ServerMessage& m) {
        return m.get_if<sm::SessionCreated>()->session.name == "before";
    });
    ASSERT_TRUE(opened && opened->error().empty()) << (opened ? opened->error() : "no reply");
    const std::string before = opened->message.get_if<sm::SessionCreated>()->session.id.to_string();
    sessions[before] = "before#";

    fill();
    // Each write family once: what is answered as done is what is kept.
    const struct {
        wire::ClientMessage request;
        K done;
        std::function<void(const wire::ServerMessage&)> acknowledged;
        Client::Mine mine = {};
    } writes[] = {
        {project_request("new", dir.path()), K::ProjectCreated,
         [&](const wire::ServerMessage& m) { projects[m.get_if<sm::ProjectCreated>()->project.id.to_string()] = ""; }},
        {made<cm::UpdateProject>([&](auto& m) {
             m.project_id = Uuid::parse(kept);
             m.description = "changed";
         }),
         K::ProjectUpdated, [&](const wire::ServerMessage&) { projects[kept] = "changed"; }},
        {cm::DeleteProject{Uuid::parse(doomed)}, K::ProjectDeleted,
         [&](const wire::ServerMessage&) { projects.erase(doomed); }},
        {task_request("new"), K::TaskCreated,
         [&](const wire::ServerMessage& m) { tasks[m.get_if<sm::TaskCreated>()->task.id.to_string()] = "new"; }},
        {made<cm::UpdateTask>([&](auto& m) {
             m.task_id = Uuid::parse(gone);
             m.name = "renamed";
         }),
         K::TaskUpdated, [&](const wire::ServerMessage&) { tasks[gone] = "renamed"; }},
        {cm::DeleteTask{Uuid::parse(gone), std::nullopt}, K::TaskDeleted,
         [&](const wire::ServerMessage&) { tasks.erase(gone); }},
        {ssh_request("during"), K::SshConnectionSaved, [&](const wire::ServerMessage&) { ssh.insert("during"); }},
        {worktree_request(kept, "during"), K::WorktreeCreated,
         [&](const wire::ServerMessage& m) {
             const auto& w = m.get_if<sm::WorktreeCreated>()->worktree;
             worktrees[w.path] = w.base_sha;
         }},
        {team_request("new", dir.path()), K::TeamCreated,
         [&](const wire::ServerMessage& m) { teams[m.get_if<sm::TeamCreated>()->team.id.to_string()] = "new"; }},
        {made<cm::UpdateTeam>([&](auto& m) {
             m.team_id = Uuid::parse(crew);
             m.name = "renamed";
         }),
         K::TeamUpdated, [&](const wire::ServerMessage&) { teams[crew] = "renamed"; },
         [](const wire::ServerMessage& m) { return m.get_if<sm::TeamUpdated>()->team.name == "renamed"; }},
        {team_message_request(crew, "during"), K::TeamMessage,
         [&](const wire::ServerMessage&) { messages.push_back("during"); }},
        {cm::DeleteTeam{Uuid::parse(disbanded)}, K::TeamDeleted,
         [&](const wire::ServerMessage&) { teams.erase(disbanded); }},
        {session_request("during"), K::SessionCreated,
         [&](const wire::ServerMessage& m) {
             sessions[m.get_if<sm::SessionCreated>()->session.id.to_string()] = "during#";
         },
         [](const wire::ServerMessage& m) { return m.get_if<sm::SessionCreated>()->session.name == "during"; }},
        {cm::RenameSession{Uuid::parse(before), "renamed"}, K::SessionUpdated,
         [&](const wire::ServerMessage&) { sessions[before].replace(0, sessions[before].find('#'), "renamed"); },
         [](const wire::ServerMessage& m) { return m.get_if<sm::SessionUpdated>()->session.name == "renamed"; }},
        {cm::TagSession{Uuid::parse(before), {"kept"}}, K::SessionTagsUpdated,
         [&](const wire::ServerMessage&) {
             sessions[before] = sessions[before].substr(0, sessions[before].find('#') + 1) + "kept";
         }},
    };
    std::size_t refused = 0;
    for (const auto& w : writes) {
        auto answer = c->ask(w.request, w.done, w.mine);
        ASSERT_TRUE(answer) << "no answer to " << wire::serialize_client_message(w.request);
        if (answer->message.kind() == w.done) {
            w.acknowledged(answer->message);
            continue;
        }
        ++refused;
        EXPECT_EQ(answer->error().rfind("failed to ", 0), 0u)
            << wire::serialize_client_message(w.request) << ": " << answer->error();
    }
    EXPECT_GT(refused, 0u) << "the full file system refused nothing";
    // Memory holds what the disk holds.
    EXPECT_EQ(c->projects(), projects);
    EXPECT_EQ(c->tasks(), tasks);
    EXPECT_EQ(c->ssh_connections(), ssh);
    EXPECT_EQ(c->worktrees(kept), worktrees);
    EXPECT_EQ(c->teams(), teams);
    EXPECT_EQ(c->team_messages(crew), messages);
    EXPECT_EQ(c->sessions(), sessions);

    small_fs_.free_space();
    c.reset();
    daemon->stop();
    EXPECT_EQ(stored_sessions(), sessions);
    restart_daemon();
    c = std::make_unique<Client>(daemon->port());
    EXPECT_EQ(c->projects(), projects);
    EXPECT_EQ(c->tasks(), tasks);
    EXPECT_EQ(c->ssh_connections(), ssh);
    EXPECT_EQ(c->worktrees(kept), worktrees);
    EXPECT_EQ(c->teams(), teams);
    EXPECT_EQ(c->team_messages(crew), messages);
    // No session outlives a restart: the start clears the stored ones, which are those acknowledged.
    EXPECT_NE(daemon->stderr_text().find("cleared all sessions from previous run on startup count=" +
                                         std::to_string(sessions.size())),
              std::string::npos);
    EXPECT_TRUE(c->sessions().empty());
}

// config.toml on the small file system (the daemon reads it through a link; its data directory
// stays where it was).
class AcknowledgedConfigWrites : public AcknowledgedWrites {
protected:
    fs::path small_place() override { return dir.path() / "conf"; }
};

TEST_F(AcknowledgedConfigWrites, AFullConfigFileSystemRefusesSettingsAndARestartShowsWhatWasAcknowledged) {
    fs::create_symlink(small_ / "config.toml", dir.path() / "config.toml");
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    auto c = std::make_unique<Client>(daemon->port());
    auto config = c->ask(request(wire::ClientMessage::Kind::GetClusterConfig), K::ClusterConfig);
    ASSERT_TRUE(config && config->message.get_if<sm::ClusterConfig>()) << (config ? config->error() : "no reply");
    const std::string own = config->message.get_if<sm::ClusterConfig>()->node_id;
    const std::string token = config->message.get_if<sm::ClusterConfig>()->cluster_token.value_or("");
    auto commands = [&](const std::string& name) {
        wire::NodeCommand command;
        command.name = name;
        command.program = "/bin/true";
        return cm::UpdateNodeCommands{Uuid::parse(own), {command}};
    };
    auto stored = c->ask(commands("before"), K::ClusterActionAck);
    ASSERT_TRUE(stored && stored->message.get_if<sm::ClusterActionAck>() &&
                stored->message.get_if<sm::ClusterActionAck>()->ok);
    std::map<std::string, std::string> settings = c->node_settings();  // what the daemon acknowledged
    ASSERT_EQ(settings["commands"], "before;");

    fill();
    // Each request that changes settings config.toml holds once: refused, or stored.
    const struct {
        wire::ClientMessage request;
        K done;
        std::map<std::string, std::string> changes;
    } writes[] = {
        {commands("during"), K::ClusterActionAck, {{"commands", "during;"}}},
        {cm::UpdateNodeDefaults{Uuid::parse(own), "/bin/sh", "nobody"},
         K::ClusterActionAck,
         {{"shell", "/bin/sh"}, {"user", "nobody"}}},
        {made<cm::UpdateClusterConfig>([&](auto& m) {
             m.default_pty_shell = "/bin/bash";
             m.keyboard_shortcuts.emplace().emplace_back("new_session", "ctrl+n");
         }),
         K::ClusterActionAck,
         {{"shell", "/bin/bash"}, {"shortcuts", "new_session=ctrl+n;"}}},
        {cm::RenameNode{Uuid::parse(own), "renamed"}, K::ClusterActionAck, {{"name", "renamed"}}},
        {made<cm::InitCluster>([&](auto& m) {
             m.cluster_token = token;
             m.display_name = "begun";
         }),
         K::ClusterActionAck,
         {{"name", "begun"}}},
        {cm::SetOpenRouterSettings{"sk-or-bad-day"}, K::OpenRouterSettings, {{"openrouter key", "set"}}},
        {made<cm::SetNotesSettings>([&](auto& m) {
             m.bucket = "bad-day";
             m.sync_interval_secs = 600;
         }),
         K::NotesSettings,
         {{"notes bucket", "bad-day"}}},
        {made<cm::SetRemoteUpdateSettings>([&](auto& m) {
             m.settings.manifest_url = "https://127.0.0.1:9/";
             m.settings.auto_check = false;
             m.settings.interval_secs = 7200;
         }),
         K::RemoteUpdateSettings,
         {{"update interval", "7200"}}},
    };
    std::size_t refused = 0;
    for (const auto& w : writes) {
        auto answer = c->ask(w.request, w.done);
        ASSERT_TRUE(answer) << "no answer to " << wire::serialize_client_message(w.request);
        std::string error = answer->error();
        if (const auto* ack = answer->message.get_if<sm::ClusterActionAck>(); ack && !ack->ok) error = ack->message;
        if (error.empty()) {
            for (const auto& [field, value] : w.changes) settings[field] = value;
            continue;
        }
        ++refused;
        EXPECT_EQ(error.rfind("failed to ", 0), 0u) << wire::serialize_client_message(w.request) << ": " << error;
    }
    EXPECT_GT(refused, 0u) << "the full file system refused nothing";
    // Memory holds what the disk holds.
    EXPECT_EQ(c->node_settings(), settings);

    // A member that links meanwhile is remembered, though no client is told: config.toml gets its
    // entry once there is room.
    const Uuid member = Uuid::new_v4();
    const std::string member_id = member.to_string();
    {
        auto link = fake_peer(config->message.get_if<sm::ClusterConfig>()->peer_port, token, member);
        KeepAlive alive(*link);
        ASSERT_TRUE(wait_until(
            [&] { return daemon->stderr_text().find("failed to persist peer identities") != std::string::npos; },
            std::chrono::seconds(60)));
        small_fs_.free_space();
        ASSERT_TRUE(
            wait_until([&] { return read_file(small_ / "config.toml").find(member.to_string()) != std::string::npos; },
                       std::chrono::seconds(60)));
        // Its removal is refused while config.toml cannot lose it: the next start would dial it again.
        fill();
        auto removal = c->ask(cm::RemoveNode{member.to_string()}, K::ClusterActionAck);
        ASSERT_TRUE(removal && removal->message.get_if<sm::ClusterActionAck>())
            << (removal ? removal->error() : "no reply");
        EXPECT_FALSE(removal->message.get_if<sm::ClusterActionAck>()->ok);
        EXPECT_EQ(removal->message.get_if<sm::ClusterActionAck>()->message.rfind("failed to save config: ", 0), 0u)
            << removal->message.get_if<sm::ClusterActionAck>()->message;
        small_fs_.free_space();
    }
    c.reset();
    restart_daemon();
    c = std::make_unique<Client>(daemon->port());
    EXPECT_EQ(c->node_settings(), settings);
    EXPECT_NE(read_file(small_ / "config.toml").find(member_id), std::string::npos);
}

}  // namespace
}  // namespace velk::test::acknowledged_writes
