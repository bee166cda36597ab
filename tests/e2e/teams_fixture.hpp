#pragma once
// The teams fixture: a real velkd with the stand-in agent as claude, a git repository, and the
// helpers that read replies and the stand-in's start records.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/program_output.hpp"
#include "support/daemon_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/local_account.hpp"
#include "support/reachable_programs.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::test::teams {

namespace fs = std::filesystem;

inline const std::string kToken = "teams-e2e-token";
inline const std::string kStandIn = std::string(VELK_SOURCE_DIR) + "/tests/agents/stand_in_agent.py";
inline const fs::path kVelk = fs::path(VELKD_BINARY).parent_path() / "velk";

// The value at a dotted path of a JSON text ("team.id"); strings without their quotes.
inline std::string at(const std::string& text, const std::string& path) {
    json::Value v = json::parse(text);
    const json::Value* cur = &v;
    std::size_t start = 0;
    while (cur && start <= path.size()) {
        auto dot = path.find('.', start);
        std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        cur = cur->kind() == json::Kind::Object ? cur->find(key) : nullptr;
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (!cur) return "<missing " + path + ">";
    if (cur->kind() == json::Kind::String) return cur->as_string();
    std::string out;
    wire::write(out, *cur);
    return out;
}

inline std::vector<std::string> string_list(const std::string& json_array) {
    std::vector<std::string> out;
    json::Value v = json::parse(json_array);
    for (const auto& e : v.as_array()) out.push_back(e.as_string());
    return out;
}

// The reply of type T to `request` sent through `c`, or the error that came in its place (nothing,
// with a test failure, when neither came).
inline std::optional<wire::ServerMessage> answer_to(TypedClient& c, const wire::ClientMessage& request,
                                                    wire::ServerMessage::Kind kind,
                                                    std::chrono::seconds deadline = std::chrono::seconds(60)) {
    c.send(request);
    auto reply = c.next_matching(
        [&](const wire::ServerMessage& m) { return m.kind() == kind || m.kind() == wire::ServerMessage::Kind::Error; },
        deadline);
    EXPECT_TRUE(reply) << "no " << wire::server_message_tag(kind) << " for " << wire::serialize_client_message(request);
    return reply;
}
// The same when only the reply will do: an error in its place fails the test.
template <typename T>
T reply_to(TypedClient& c, const wire::ClientMessage& request,
           std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto reply = answer_to(c, request, T::kind_v, deadline);
    if (!reply) return T{};
    const auto* t = reply->template get_if<T>();
    EXPECT_TRUE(t) << wire::serialize_server_message(*reply);
    return t ? *t : T{};
}

struct Child;

class TeamsE2e : public DaemonTest {
protected:
    void SetUp() override {
        log_path_ = dir.path() / "standin.log";
        fs::create_directories(dir.path() / "bin");
        // A copy, not a link: a run-as user must reach it even where the checkout is private.
        fs::copy_file(kStandIn, dir.path() / "bin" / "claude");
        repo_ = dir.path() / "repo";
        fs::create_directories(repo_);
        init_repo(repo_);
        // Member checkouts and agent settings live in the repository's directory, untracked.
        commit_file(repo_, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
        commit_file(repo_, "base.txt", "base\n", "base");
    }
    // `top_level` adds keys before the sections, `session_env` entries of the env table that
    // every session gets (the stand-in learns its log from it). Model catalogs never ask outside
    // services.
    void start_daemon(VelkdProcess::Options options = {}, const std::string& top_level = {},
                      const std::string& session_env = {}) {
        const std::string claude = (dir.path() / "bin" / "claude").string();
        options.extra_config = "token = \"" + kToken + "\"\nclaude_bin = " + toml_quoted(claude) + "\n" + top_level +
                               "[agents.claude]\nbin = " + toml_quoted(claude) + "\n[models]\nopenrouter = false\n" +
                               "[env]\nSTANDIN_LOG = " + toml_quoted(log_path_.string()) + "\n" + session_env;
        options.unset_env.push_back("ANTHROPIC_API_KEY");
        if (options.binary.empty() && daemon_binary_) options.binary = daemon_binary_->string();
        if (daemon) return restart_daemon();
        DaemonTest::start_daemon(options);
    }

    // Sessions of this test run as other accounts: the daemon runs from copies they reach, with
    // the velk tool its members start beside it. Empty once done; else why it cannot be.
    std::string run_sessions_as_other_accounts() {
        if (auto why = unreachable_by_others(dir.path().parent_path()); !why.empty())
            return "sessions of another account need a directory it reaches: " + why;
        fs::permissions(dir.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        daemon_binary_ = copy_programs_for_other_accounts(dir.path() / "bin").daemon;
        return {};
    }

    std::unique_ptr<WsTestClient> connect() { return std::make_unique<WsTestClient>(daemon->port(), kToken); }

    // The velk tool with `args`, pointed at the daemon with the full token and no member of its
    // own; `env` adds to or replaces that.
    platform::ProgramOutput run_velk(std::vector<std::string> args,
                                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
        platform::ProgramRun run;
        run.program = kVelk.string();
        run.args = std::move(args);
        std::map<std::string, std::string> vars{{"VELK_DAEMON_SOCKET", "127.0.0.1:" + std::to_string(daemon->port())},
                                                {"VELK_TOKEN", kToken},
                                                {"VELK_TLS", ""},
                                                {"VELK_TEAM_ID", ""},
                                                {"VELK_SESSION_ID", ""},
                                                {"VELK_TEAM_ROLE", ""}};
        for (const auto& [name, value] : env) vars[name] = value;
        run.env.assign(vars.begin(), vars.end());
        run.limit = std::chrono::seconds(180);
        return platform::run_program(run);
    }

    std::string request(WsTestClient& c, const std::string& json, const std::string& reply_type,
                        std::chrono::seconds deadline = std::chrono::seconds(60)) {
        c.send_text(json);
        auto reply = c.next(
            [&](const WsFrame& f) {
                if (f.binary) return false;
                auto type = json_field(f.data, "type");
                return type == reply_type || type == "error";
            },
            deadline);
        EXPECT_TRUE(reply) << "no " << reply_type << " for " << json;
        if (!reply) return "{}";
        EXPECT_EQ(json_field(reply->data, "type"), reply_type) << reply->data;
        return reply->data;
    }

    // The same through the codec: the reply of type T to `request` (an error in its place fails
    // the test).
    std::unique_ptr<TypedClient> connect_typed() { return std::make_unique<TypedClient>(daemon->port(), kToken); }
    template <typename T>
    T request(TypedClient& c, const wire::ClientMessage& request,
              std::chrono::seconds deadline = std::chrono::seconds(60)) {
        return reply_to<T>(c, request, deadline);
    }
    wire::server_message::TeamCreated create_team(TypedClient& c, bool headless = false) {
        wire::client_message::CreateTeam m;
        m.name = "alpha";
        m.working_dir = repo_.string();
        m.headless = headless;
        return request<wire::server_message::TeamCreated>(c, m);
    }
    // A chat of a dedicated workspace in `workspace` (made, and open to every account), asked
    // once by `c`, and its agent's process once that first message has started it as `uid`.
    std::pair<Uuid, std::optional<Child>> chat_with_agent(TypedClient& c, const fs::path& workspace, uid_t uid);
    static wire::client_message::CreateChat create_chat(const fs::path& workspace) {
        wire::client_message::CreateChat m;
        m.title = "Plan";
        m.provider = wire::AgentProvider::Claude;
        m.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
        m.workspace_dir = workspace.string();
        return m;
    }

    std::string create_team(WsTestClient& c, bool headless = false) {
        return request(c,
                       R"({"type":"create_team","name":"alpha","working_dir":)" + toml_quoted(repo_.string()) +
                           R"(,"headless":)" + (headless ? "true" : "false") + "}",
                       "team_created");
    }

    // The request for a chat "Plan" of a dedicated workspace in `workspace`.
    static std::string create_chat_request(const fs::path& workspace) {
        return R"({"type":"create_chat","title":"Plan","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
               toml_quoted(workspace.string()) + "}";
    }

    // The stand-in's start record of one session (it starts on the session's first turn).
    std::optional<std::string> start_record(const std::string& session_id) {
        std::optional<std::string> found;
        wait_until(
            [&] {
                std::ifstream in(log_path_);
                std::string line;
                while (std::getline(in, line))
                    if (line.find("\"session\": \"" + session_id + "\"") != std::string::npos) found = line;
                return found.has_value();
            },
            std::chrono::seconds(60));
        return found;
    }

    fs::path log_path_;
    fs::path repo_;
    std::optional<fs::path> daemon_binary_;
};

inline std::string claude_wiring_json() {
    return R"("--mcp-config", )" +
           toml_quoted(R"({"mcpServers":{"velk-team":{"args":["team","mcp"],"command":)" + toml_quoted(kVelk.string()) +
                       "}}}") +
           R"(, "--allowedTools", "mcp__velk-team__team_status,mcp__velk-team__team_send,mcp__velk-team__team_broadcast,)"
           R"(mcp__velk-team__team_assign,mcp__velk-team__team_handoff,mcp__velk-team__team_wait,)"
           R"(mcp__velk-team__team_report_result,mcp__velk-team__team_summary,mcp__velk-team__team_models,)"
           R"(mcp__velk-team__team_instructions,mcp__velk-team__team_merge,mcp__velk-team__team_refresh_context,)"
           R"(mcp__velk-team__team_inbox")";
}

// A project whose members run as `user` on every node.
inline std::string create_project(WsTestClient& c, const fs::path& dir, const std::string& user) {
    c.send_text(R"({"type":"create_project","name":"p","working_dir":)" + toml_quoted(dir.string()) +
                R"(,"run_as_users":{"*":)" + toml_quoted(user) + "}}");
    auto created = c.next_of_type("project_created", std::chrono::seconds(60));
    EXPECT_TRUE(created);
    return created ? at(*created, "project.id") : std::string();
}

inline Uuid create_project(TypedClient& c, const fs::path& dir, const std::string& user) {
    wire::client_message::CreateProject m;
    m.name = "p";
    m.working_dir = dir.string();
    m.run_as_users.emplace_back("*", user);
    c.send(m);
    auto created = c.next<wire::server_message::ProjectCreated>({}, std::chrono::seconds(60));
    EXPECT_TRUE(created);
    return created ? created->project.id : Uuid::nil();
}

// A hand-off of `prompt` to a new worker of `team`, waited for up to a minute.
inline wire::client_message::Handoff handoff_of(const Uuid& team, const std::string& prompt) {
    wire::client_message::Handoff m;
    m.team_id = team;
    m.prompt = prompt;
    m.timeout_ms = 60000;
    return m;
}

inline wire::client_message::Assign assignment(const Uuid& team, const std::string& prompt) {
    wire::client_message::Assign m;
    m.team_id = team;
    m.prompt = prompt;
    return m;
}

// A program as root reads it in /proc.
struct Child {
    uid_t uid = 0;
    std::map<std::string, std::string> env;
    std::string value(const std::string& name) const {
        auto it = env.find(name);
        return it == env.end() ? "<unset>" : it->second;
    }
};

inline std::map<std::string, std::string> environment_of(const fs::path& proc_dir) {
    std::ifstream in(proc_dir / "environ", std::ios::binary);
    std::map<std::string, std::string> env;
    for (std::string entry; std::getline(in, entry, '\0');) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return env;
}

// A process whose environment sets `name` to `value` (running as `uid` when given).
inline std::optional<Child> find_process(const std::string& name, const std::string& value,
                                         std::optional<uid_t> uid = std::nullopt) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        auto env = environment_of(it->path());
        if (auto v = env.find(name); v == env.end() || v->second != value) continue;
        struct stat st {};
        if (::stat(it->path().c_str(), &st) != 0 || (uid && st.st_uid != *uid)) continue;
        return Child{st.st_uid, std::move(env)};
    }
    return std::nullopt;
}

// The same, once one runs as `uid` (the run-as helper starts as root and then becomes the account).
inline std::optional<Child> process_with(const std::string& name, const std::string& value, uid_t uid) {
    std::optional<Child> found;
    wait_until([&] { return (found = find_process(name, value, uid)).has_value(); }, std::chrono::seconds(60));
    return found;
}

inline std::pair<Uuid, std::optional<Child>> TeamsE2e::chat_with_agent(TypedClient& c, const fs::path& workspace,
                                                                       uid_t uid) {
    fs::create_directories(workspace);
    fs::permissions(workspace, fs::perms::all);
    const Uuid chat = reply_to<wire::server_message::ChatCreated>(c, create_chat(workspace)).chat.id;
    c.send(wire::client_message::SendChatMessage{chat, "hello", {}, {}});
    return {chat, process_with("VELK_CHAT_ID", chat.to_string(), uid)};
}

class TeamsRunAs : public TeamsE2e {
protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("tm", why);
        if (!account_) GTEST_SKIP() << why;
        TeamsE2e::SetUp();
        if (auto why = run_sessions_as_other_accounts(); !why.empty()) GTEST_SKIP() << why;
        user_ = account_->name();
        // The member reaches its directory and writes the stand-in's log as that user.
        for (const auto& p : {dir.path() / "bin", repo_}) fs::permissions(p, fs::perms::all);
        open_installation_as_tmp(dir.path());
        std::ofstream(log_path_).flush();
        fs::permissions(log_path_, fs::perms::all);
    }
    void TearDown() override {
        TeamsE2e::TearDown();
        daemon.reset();
        account_.reset();  // once its members have gone with the daemon
    }
    // The "user" field of a member's start record.
    std::string started_as(const std::string& session_id) {
        auto record = start_record(session_id);
        return record ? at(*record, "user") : "<never started>";
    }
    std::unique_ptr<LocalAccount> account_;
    std::string user_;
};

}  // namespace velk::test::teams
