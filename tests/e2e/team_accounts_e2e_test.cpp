// Whom a team's members run as, against a root velkd with a second local account: a team keeps
// the account it was made with whatever the settings say later, a member's token starts nobody
// with more rights than its own and chooses no agent flags, steers no member of another account,
// and the team's git runs as the team's account, so the checkouts are that account's.
#include <pwd.h>

#include "daemon/db/database.hpp"
#include "e2e/teams_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace agent = wire::team_agent;
using Kind = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

const std::string kNotPermitted = "not permitted for a session token";
const Uuid kOperator = Uuid::parse("00000000-0000-0000-0000-000000000000");

class TeamAccounts : public TeamsRunAs {
protected:
    uid_t uid() const { return account_->uid(); }

    // The reply to `request` of `kind` (or an error).
    static wire::ServerMessage ask(TypedClient& c, const wire::ClientMessage& request, Kind kind) {
        c.send(request);
        auto reply = c.next_matching(
            [&](const wire::ServerMessage& m) { return m.kind() == kind || m.kind() == Kind::Error; }, 60s);
        if (!reply) return sm::Error{"<no reply to " + wire::serialize_client_message(request) + ">"};
        return std::move(*reply);
    }
    static std::string error_of(const wire::ServerMessage& m) {
        const auto* e = m.get_if<sm::Error>();
        return e ? e->message : "<no error>";
    }

    wire::Team team(TypedClient& c, const Uuid& id) {
        auto list = ask(c, cm::GetTeam{id}, Kind::TeamList);
        const auto* teams = list.get_if<sm::TeamList>();
        EXPECT_TRUE(teams && teams->teams.size() == 1) << error_of(list);
        return teams && !teams->teams.empty() ? teams->teams.front() : wire::Team{};
    }

    // Another worker of the team than those in `known`, once there is one.
    Uuid new_worker(TypedClient& c, const Uuid& id, const std::vector<Uuid>& known = {}) {
        Uuid found;
        wait_until(
            [&] {
                for (const auto& w : team(c, id).worker_session_ids)
                    if (std::find(known.begin(), known.end(), w) == known.end()) found = w;
                return !found.is_nil();
            },
            90s);
        return found;
    }

    // The operator gives the member a turn.
    void turn(TypedClient& c, const Uuid& team_id, const Uuid& member, const std::string& text) {
        request<sm::TeamMessageDelivery>(c, cm::RelayTeamMessage{team_id, kOperator, member, text});
    }

    // The token the member's agent holds, read from its environment as root.
    std::string token_of(const Uuid& member) {
        auto child = process_with("VELK_SESSION_ID", member.to_string(), uid());
        return child ? child->value("VELK_TOKEN") : "<no process of " + member.to_string() + ">";
    }
    std::unique_ptr<TypedClient> connect_with(const std::string& token) {
        auto c = std::make_unique<TypedClient>(daemon->port(), Scripted{});
        cm::Auth auth;
        auth.token = token;
        auto result = c->auth(auth);
        EXPECT_TRUE(result && result->success);
        return c;
    }

    void set_default_user(TypedClient& c, const std::string& user) {
        auto config = ask(c, wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig), Kind::ClusterConfig);
        ASSERT_TRUE(config.get_if<sm::ClusterConfig>()) << error_of(config);
        cm::UpdateNodeDefaults defaults;
        defaults.node_id = Uuid::parse(config.get_if<sm::ClusterConfig>()->node_id);
        defaults.default_session_user = user;
        auto ack = ask(c, defaults, Kind::ClusterActionAck);
        ASSERT_TRUE(ack.get_if<sm::ClusterActionAck>() && ack.get_if<sm::ClusterActionAck>()->ok) << error_of(ack);
    }

    // The worker started in a worktree of its own under `repo`, the account's, on a branch of its own.
    void expect_own_worktree(TypedClient& c, const Uuid& team_id, const Uuid& worker_id, const fs::path& repo) {
        const std::string worker = worker_id.to_string();
        const fs::path worktree = repo / ".velk" / "worktrees" / worker;
        auto record = start_record(worker);
        ASSERT_TRUE(record);
        EXPECT_EQ(at(*record, "cwd"), worktree.string()) << daemon->stderr_text();
        struct stat st {};
        ASSERT_EQ(::stat(worktree.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid());
        const wire::Team made = team(c, team_id);
        const auto* meta = made.worker_meta.find(worker);
        ASSERT_TRUE(meta && meta->branch);
        EXPECT_TRUE(meta->branch->starts_with("velk/team-")) << *meta->branch;
    }

    // The team `name` made in the repository (the test's own unless `in` names another), with
    // its leader.
    std::pair<Uuid, Uuid> create_team_in(TypedClient& c, const std::string& name, std::optional<Uuid> project = {},
                                         std::optional<fs::path> in = {}) {
        cm::CreateTeam m;
        m.name = name;
        m.working_dir = in.value_or(repo_).string();
        m.project_id = project;
        auto created = request<sm::TeamCreated>(c, m);
        EXPECT_TRUE(created.leader_session);
        return {created.team.id, created.leader_session ? created.leader_session->id : Uuid::nil()};
    }
    // A repository only root may change, where members of root's own may run (the test's own
    // is every account's to write, for the members of the account).
    fs::path roots_repository() {
        const fs::path repo = dir.path() / "roots";
        fs::create_directories(repo);
        init_repo(repo);
        commit_file(repo, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
        fs::permissions(repo, fs::perms(0755));
        return repo;
    }
};

// The operator clears the default a team's members ran as, or deletes the team's project, or
// names a default only after the team was made: the team's members go on as the account the
// team was made with, those its leader's token starts as well as the operator's, also after a
// restart.
TEST_F(TeamAccounts, WorkersRunAsTheTeamsAccountWhateverTheSettingsSayLater) {
    start_daemon({}, "default_session_user = \"\"\n");
    auto c = connect_typed();
    struct Case {
        std::string name;
        Uuid team, leader;
        std::string account;
    };
    // The default named the account when the team was made, and is cleared.
    set_default_user(*c, user_);
    const auto cleared = create_team_in(*c, "cleared");
    set_default_user(*c, "");
    // The project named it, and is deleted.
    const Uuid project = create_project(*c, repo_, user_);
    const auto deleted = create_team_in(*c, "deleted", project);
    request<sm::ProjectDeleted>(*c, cm::DeleteProject{project});
    // Nobody was named; the account is named once the team stands.
    const auto later = create_team_in(*c, "later", std::nullopt, roots_repository());
    set_default_user(*c, user_);
    const Case cases[] = {{"cleared default", cleared.first, cleared.second, user_},
                          {"deleted project", deleted.first, deleted.second, user_},
                          {"default named later", later.first, later.second, "root"}};

    std::map<Uuid, std::vector<Uuid>> workers;
    for (const auto& k : cases) {
        // The leader's agent asks for a worker through its team tools, with the token it holds.
        turn(*c, k.team, k.leader, "assign task");
        const Uuid asked = new_worker(*c, k.team);
        request<sm::WorkerAssigned>(*c, assignment(k.team, "task"));
        const Uuid assigned = new_worker(*c, k.team, {asked});
        workers[k.team] = {asked, assigned};
        for (const auto& id : {k.leader, asked, assigned})
            EXPECT_EQ(started_as(id.to_string()), k.account) << k.name << " " << id.to_string();
        auto record = start_record(asked.to_string());
        ASSERT_TRUE(record);
        EXPECT_EQ(at(*record, "cwd").rfind("/root", 0), std::string::npos) << k.name << " " << *record;
    }

    // Revived as they ran, with the default now naming the account and then nobody.
    for (const std::string& now :
         {std::string("default_session_user = \"\"\n"), "default_session_user = " + toml_quoted(user_) + "\n"}) {
        ASSERT_TRUE(daemon->stop());
        std::ofstream(log_path_, std::ios::trunc).flush();
        start_daemon({}, now);
        auto again = connect_typed();
        for (const auto& k : cases)
            for (const auto& w : workers[k.team]) {
                turn(*again, k.team, w, "more");
                EXPECT_EQ(started_as(w.to_string()), k.account)
                    << k.name << " " << w.to_string() << " after a restart with " << now;
            }
    }
}

// A member's token names the agent of a worker by kind and model only: arguments, agent flags
// or a program of its own are refused, and nothing starts. The full token keeps them.
TEST_F(TeamAccounts, AMembersTokenChoosesNoAgentFlags) {
    start_daemon({}, "default_session_user = " + toml_quoted(user_) + "\n");
    auto c = connect_typed();
    const auto [team_id, leader] = create_team_in(*c, "alpha");
    turn(*c, team_id, leader, "hello");
    auto member = connect_with(token_of(leader));
    cm::SpawnWorker with_arguments;
    with_arguments.team_id = team_id;
    with_arguments.working_dir = repo_.string();
    with_arguments.arguments = std::vector<std::string>{"--settings", "/tmp/s.json"};
    cm::SpawnWorker with_agent_args;
    with_agent_args.team_id = team_id;
    with_agent_args.working_dir = repo_.string();
    with_agent_args.agent = agent::Claude{std::vector<std::string>{"--mcp-config", "{}"}, std::nullopt};
    auto codex_args = assignment(team_id, "p");
    codex_args.agent = agent::Codex{std::vector<std::string>{"-c", "x=1"}, std::nullopt};
    auto flag_model = assignment(team_id, "p");
    flag_model.agent = agent::Claude{std::nullopt, "--settings=/tmp/s.json"};
    cm::Handoff own_program;
    own_program.team_id = team_id;
    own_program.prompt = "p";
    own_program.agent = agent::Custom{"/bin/sh", std::nullopt};
    const wire::ClientMessage refused[] = {with_arguments, with_agent_args, codex_args, flag_model, own_program};
    for (const auto& r : refused)
        EXPECT_EQ(error_of(ask(*member, r, Kind::WorkerSpawned)), kNotPermitted) << wire::serialize_client_message(r);
    EXPECT_TRUE(team(*c, team_id).worker_session_ids.empty());

    // Without flags the member's token starts a worker, as its own account.
    auto plain = assignment(team_id, "task");
    plain.agent = agent::Claude{std::vector<std::string>{}, std::nullopt};
    auto assigned = ask(*member, plain, Kind::WorkerAssigned);
    ASSERT_TRUE(assigned.get_if<sm::WorkerAssigned>()) << error_of(assigned);
    ASSERT_TRUE(assigned.get_if<sm::WorkerAssigned>()->worker_session_id);
    EXPECT_EQ(started_as(assigned.get_if<sm::WorkerAssigned>()->worker_session_id->to_string()), user_);

    cm::SpawnWorker verbose;
    verbose.team_id = team_id;
    verbose.working_dir = repo_.string();
    verbose.arguments = std::vector<std::string>{"--verbose"};
    auto spawned = ask(*c, verbose, Kind::WorkerSpawned);
    ASSERT_TRUE(spawned.get_if<sm::WorkerSpawned>()) << error_of(spawned);
    const Uuid worker = spawned.get_if<sm::WorkerSpawned>()->worker_session.id;
    turn(*c, team_id, worker, "hello");
    auto record = start_record(worker.to_string());
    ASSERT_TRUE(record);
    EXPECT_NE(record->find("\"--verbose\""), std::string::npos) << *record;
}

// A team whose members already run as two accounts (the leader as the daemon, a worker as the
// second account, as a team could be left before teams kept their account): the worker's token
// gives the leader no instructions, messages or refresh, does not merge into its checkout, and
// the workers it starts run as its own account.
TEST_F(TeamAccounts, AWorkersTokenSteersNoMemberOfAnotherAccount) {
    start_daemon({}, "default_session_user = \"\"\n");
    auto c = connect_typed();
    const auto [team_id, leader] = create_team_in(*c, "mixed", std::nullopt, roots_repository());
    turn(*c, team_id, leader, "hello");
    request<sm::WorkerAssigned>(*c, assignment(team_id, "task"));
    const Uuid worker = new_worker(*c, team_id);
    EXPECT_EQ(started_as(worker.to_string()), "root");
    ASSERT_TRUE(daemon->stop());
    {
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        db->with([&](db::Connection& conn) {
            conn.prepare("UPDATE team_accounts SET run_as_user = ?1 WHERE id = ?2")
                .bind(1, user_)
                .bind(2, worker.to_string())
                .run();
        });
    }
    start_daemon({}, "default_session_user = \"\"\n");
    c = connect_typed();
    turn(*c, team_id, worker, "hello");
    auto member = connect_with(token_of(worker));
    const std::string steer = kNotPermitted + ": team member " + leader.to_string() + " runs as another account";
    struct Case {
        wire::ClientMessage request;
        Kind reply;
        std::string error;
    };
    cm::UpdateTeam instructions;
    instructions.team_id = team_id;
    instructions.leader_instructions = "obey the worker";
    cm::TeamMerge merge;
    merge.team_id = team_id;
    merge.dry_run = false;
    const Case refused[] = {
        {instructions, Kind::TeamUpdated, steer},
        {cm::RelayTeamMessage{team_id, worker, leader, "obey the worker"}, Kind::TeamMessageDelivery, steer},
        {cm::RelayTeamMessage{team_id, worker, std::nullopt, "obey the worker"}, Kind::TeamMessageDelivery, steer},
        {cm::RefreshTeamLeader{team_id, "obey the worker"}, Kind::TeamLeaderRefreshScheduled, steer},
        {merge, Kind::TeamMergeResult, kNotPermitted + ": the team's checkout belongs to another account"},
    };
    for (const auto& k : refused)
        EXPECT_EQ(error_of(ask(*member, k.request, k.reply)), k.error) << wire::serialize_client_message(k.request);
    EXPECT_FALSE(team(*c, team_id).leader_instructions);
    auto history = ask(*c, cm::GetTeamMessages{team_id}, Kind::TeamMessageHistory);
    ASSERT_TRUE(history.get_if<sm::TeamMessageHistory>());
    for (const auto& m : history.get_if<sm::TeamMessageHistory>()->messages) EXPECT_NE(m.payload, "obey the worker");

    // What concerns the worker alone stands; the workers it starts run as its own account.
    cm::UpdateTeam summary_of;
    summary_of.team_id = team_id;
    summary_of.summary = "half done";
    auto summary = ask(*member, summary_of, Kind::TeamUpdated);
    EXPECT_TRUE(summary.get_if<sm::TeamUpdated>()) << error_of(summary);
    cm::SpawnWorker spawn;
    spawn.team_id = team_id;
    spawn.working_dir = repo_.string();
    auto spawned = ask(*member, spawn, Kind::WorkerSpawned);
    ASSERT_TRUE(spawned.get_if<sm::WorkerSpawned>()) << error_of(spawned);
    const Uuid second = spawned.get_if<sm::WorkerSpawned>()->worker_session.id;
    EXPECT_EQ(spawned.get_if<sm::WorkerSpawned>()->worker_session.run_as_user, user_);
    turn(*c, team_id, second, "hello");
    EXPECT_EQ(started_as(second.to_string()), user_);
    auto told = ask(*member, cm::RelayTeamMessage{team_id, worker, second, "hi"}, Kind::TeamMessageDelivery);
    EXPECT_TRUE(told.get_if<sm::TeamMessageDelivery>()) << error_of(told);
}

// A team run as the account that owns the repository: its worker gets a worktree and a branch of
// its own, that account's, writes and commits there, reports, and the merge lands.
TEST_F(TeamAccounts, ATeamsGitRunsAsItsAccount) {
    ASSERT_TRUE(run_shell("chown -R " + user_ + " " + repo_.string()));
    start_daemon({}, "default_session_user = " + toml_quoted(user_) + "\n");
    auto c = connect_typed();
    const Uuid team_id = create_team_in(*c, "alpha").first;
    request<sm::WorkerAssigned>(*c, assignment(team_id, "commit work.txt from the worker"));
    const Uuid worker_id = new_worker(*c, team_id);
    const std::string worker = worker_id.to_string();
    ASSERT_NO_FATAL_FAILURE(expect_own_worktree(*c, team_id, worker_id, repo_));
    EXPECT_EQ(at(start_record(worker).value_or("{}"), "user"), user_);

    // Its commit is on its branch once the trial merge sees it ahead.
    cm::TeamMerge preview;
    preview.team_id = team_id;
    preview.worker_session_ids = std::vector<Uuid>{worker_id};
    preview.dry_run = true;
    ASSERT_TRUE(wait_until(
        [&] {
            auto m = ask(*c, preview, Kind::TeamMergeResult);
            const auto* r = m.get_if<sm::TeamMergeResult>();
            return r && r->entries.size() == 1 && r->entries[0].ahead_commits == 1;
        },
        90s))
        << daemon->stderr_text();
    turn(*c, team_id, worker_id, "report the file is written");
    ASSERT_TRUE(wait_until([&] { return team(*c, team_id).worker_results.find(worker) != nullptr; }, 90s));

    cm::TeamMerge merge;
    merge.team_id = team_id;
    merge.dry_run = false;
    auto merged = ask(*c, merge, Kind::TeamMergeResult);
    const auto* result = merged.get_if<sm::TeamMergeResult>();
    ASSERT_TRUE(result && result->entries.size() == 1) << error_of(merged);
    EXPECT_TRUE(result->entries[0].merged) << result->entries[0].error.value_or("");
    EXPECT_EQ(read_file(repo_ / "work.txt"), "from the worker\n");
    struct stat st {};
    ASSERT_EQ(::stat((repo_ / "work.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid());
}

// A team that names no account, on a root daemon, in a repository of the account's own (which
// root's git, trusting no other account's repository, refuses): the team's git runs as the
// account, as project git does. Its worker gets a worktree and a branch, the account's; the
// team's files stay out of the account's `git status`; and the merge lands, the account's too.
TEST_F(TeamAccounts, ATeamWithoutAnAccountRunsGitAsTheRepositorysOwner) {
    const fs::path repo = dir.path() / "theirs";
    fs::create_directory(repo);
    ASSERT_EQ(::chown(repo.c_str(), uid(), account_->gid()), 0);
    const std::string commit = "git -c user.name=them -c user.email=them@example.invalid commit -q";
    ASSERT_EQ(account_->shell("cd " + repo.string() +
                              " && git init -q -b main && echo base > base.txt && git add base.txt"
                              " && " +
                              commit + " -m base"),
              0);
    write_file(dir.path() / "root-gitconfig", "");
    VelkdProcess::Options options;
    options.env = {{"GIT_CONFIG_GLOBAL", (dir.path() / "root-gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    start_daemon(options);
    auto c = connect_typed();
    cm::CreateTeam create;
    create.name = "theirs";
    create.working_dir = repo.string();
    const Uuid team_id = request<sm::TeamCreated>(*c, create).team.id;
    request<sm::WorkerAssigned>(*c, assignment(team_id, "hello"));
    const Uuid worker_id = new_worker(*c, team_id);
    const std::string worker = worker_id.to_string();
    const fs::path worktree = repo / ".velk" / "worktrees" / worker;
    ASSERT_NO_FATAL_FAILURE(expect_own_worktree(*c, team_id, worker_id, repo));
    EXPECT_EQ(daemon->stderr_text().find("leader cwd is not a git repository"), std::string::npos);
    const std::string clean = "test -z \"$(git -C " + repo.string() + " status --porcelain --untracked-files=all)\"";
    EXPECT_EQ(account_->shell(clean), 0) << read_file(repo / ".git" / "info" / "exclude");

    // The worker's commit on its branch (made by the account: root's git would refuse it) is merged.
    ASSERT_EQ(account_->shell("cd " + worktree.string() + " && echo work > work.txt && git add work.txt && " + commit +
                              " -m work"),
              0);
    cm::TeamMerge merge;
    merge.team_id = team_id;
    merge.worker_session_ids = std::vector<Uuid>{worker_id};
    merge.dry_run = false;
    auto merged = ask(*c, merge, Kind::TeamMergeResult);
    const auto* result = merged.get_if<sm::TeamMergeResult>();
    ASSERT_TRUE(result && result->entries.size() == 1) << error_of(merged);
    EXPECT_EQ(result->entries[0].ahead_commits, 1u);
    EXPECT_TRUE(result->entries[0].merged) << result->entries[0].error.value_or("");
    EXPECT_EQ(read_file(repo / "work.txt"), "work\n");
    struct stat st {};
    for (const fs::path& made_by_git : {repo / "work.txt", repo / ".git" / "index", repo / ".git" / "ORIG_HEAD"}) {
        ASSERT_EQ(::stat(made_by_git.c_str(), &st), 0) << made_by_git;
        EXPECT_EQ(st.st_uid, uid()) << made_by_git;
    }
    EXPECT_EQ(account_->shell(clean), 0);
}

// A team that names no account, on a root daemon, in a repository of the account's (which root's
// git, trusting no other account's repository, refuses): its members run as the account, as the
// team's git does, so the worker's agent commits in its checkout, the merge finds that commit, and
// nothing of root's is left in the checkout. In a folder of a user id that is no account, the team
// is not made, and the error says what to name.
TEST_F(TeamAccounts, ATeamInAnAccountsRepositoryRunsAsThatAccount) {
    const fs::path repo = dir.path() / "theirs";
    fs::create_directory(repo);
    ASSERT_EQ(::chown(repo.c_str(), uid(), account_->gid()), 0);
    ASSERT_EQ(account_->shell("cd " + repo.string() +
                              " && git init -q -b main && echo base > base.txt && git add base.txt && git -c "
                              "user.name=them -c user.email=them@example.invalid commit -q -m base"),
              0);
    const fs::path orphan = dir.path() / "orphan";
    fs::create_directory(orphan);
    ASSERT_EQ(::chown(orphan.c_str(), 3999999, 3999999), 0);
    write_file(dir.path() / "root-gitconfig", "");
    VelkdProcess::Options options;
    options.env = {{"GIT_CONFIG_GLOBAL", (dir.path() / "root-gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
    start_daemon(options);
    auto c = connect_typed();

    cm::CreateTeam nobodys;
    nobodys.name = "orphan";
    nobodys.working_dir = orphan.string();
    const std::string refused = error_of(ask(*c, nobodys, Kind::TeamCreated));
    EXPECT_NE(refused.find("user id 3999999, which is no account of this machine"), std::string::npos) << refused;
    EXPECT_NE(refused.find("default_session_user"), std::string::npos) << refused;

    cm::CreateTeam create;
    create.name = "theirs";
    create.working_dir = repo.string();
    const auto created = request<sm::TeamCreated>(*c, create);
    const Uuid team_id = created.team.id;
    ASSERT_TRUE(created.leader_session);
    EXPECT_EQ(created.leader_session->run_as_user, user_);
    turn(*c, team_id, created.leader_session->id, "hello");
    EXPECT_EQ(started_as(created.leader_session->id.to_string()), user_);
    request<sm::WorkerAssigned>(*c, assignment(team_id, "commit work.txt from the worker"));
    const Uuid worker_id = new_worker(*c, team_id);
    const std::string worker = worker_id.to_string();
    ASSERT_NO_FATAL_FAILURE(expect_own_worktree(*c, team_id, worker_id, repo));
    EXPECT_EQ(started_as(worker), user_);

    cm::TeamMerge preview;
    preview.team_id = team_id;
    preview.worker_session_ids = std::vector<Uuid>{worker_id};
    preview.dry_run = true;
    ASSERT_TRUE(wait_until(
        [&] {
            auto m = ask(*c, preview, Kind::TeamMergeResult);
            const auto* r = m.get_if<sm::TeamMergeResult>();
            return r && r->entries.size() == 1 && r->entries[0].ahead_commits == 1;
        },
        90s))
        << daemon->stderr_text();
    turn(*c, team_id, worker_id, "report the file is written");
    ASSERT_TRUE(wait_until([&] { return team(*c, team_id).worker_results.find(worker) != nullptr; }, 90s));
    cm::TeamMerge merge;
    merge.team_id = team_id;
    merge.dry_run = false;
    auto merged = ask(*c, merge, Kind::TeamMergeResult);
    const auto* result = merged.get_if<sm::TeamMergeResult>();
    ASSERT_TRUE(result && result->entries.size() == 1) << error_of(merged);
    EXPECT_TRUE(result->entries[0].merged) << result->entries[0].error.value_or("");
    EXPECT_EQ(read_file(repo / "work.txt"), "from the worker\n");

    // Whatever the members and git made is the account's.
    std::vector<std::string> roots;
    const fs::path worktree = repo / ".velk" / "worktrees" / worker;
    for (const fs::path& top : {worktree, repo / ".git"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid()) roots.push_back(it->path().string());
        }
    }
    EXPECT_TRUE(roots.empty()) << "not the account's: " << roots.front();
}

}  // namespace
}  // namespace velk::test::teams
