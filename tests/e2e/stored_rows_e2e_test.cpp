// Rows that another program (or an older daemon) wrote while velkd was stopped, read back through
// the requests a client sends: every stored text and number means what the row rules say, and
// what velkd writes itself keeps the stored forms.
#include <gtest/gtest.h>

#include <regex>

#include "daemon/db/database.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using K = wire::ServerMessage::Kind;
using namespace std::chrono_literals;

class StoredRowsE2e : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_daemon(options);
    }
    // Runs `sql` on the stopped daemon's database.
    void write_rows(const std::string& sql) {
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        db->with([&](db::Connection& c) { c.execute_batch(sql.c_str()); });
    }
    std::vector<std::string> texts(const std::string& sql) {
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        return db->with([&](db::Connection& c) {
            auto stmt = c.prepare(sql);
            std::vector<std::string> out;
            while (stmt.step()) out.push_back(stmt.text(0));
            return out;
        });
    }
    // The reply of `kind` to `request`, on a client of its own.
    wire::ServerMessage ask(const wire::ClientMessage& request, K kind) {
        TypedClient c(daemon->port(), kTestToken, "rows");
        c.send(request);
        auto reply = c.next(kind, {}, 60s);
        EXPECT_TRUE(reply) << "no " << wire::server_message_tag(kind) << " for "
                           << wire::serialize_client_message(request);
        return reply.value_or(wire::ServerMessage(K::Unknown));
    }
};

TEST_F(StoredRowsE2e, TeamsTasksAndChatsReadAsTheirRowsSay) {
    // A chat written by the daemon itself stores its times in the fixed-width form.
    {
        cm::CreateChat chat;
        chat.title = "Times";
        chat.provider = wire::AgentProvider::Claude;
        chat.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
        chat.workspace_dir = (dir.path() / "chat-ws").string();
        ASSERT_TRUE(ask(chat, K::ChatCreated).get_if<sm::ChatCreated>());
    }
    daemon->stop();
    const std::regex fixed_width(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z)");
    const auto times = texts(
        "SELECT created_at FROM chats UNION ALL SELECT updated_at FROM chats UNION ALL "
        "SELECT metadata_updated_at FROM chats UNION ALL SELECT workspace_updated_at FROM chats");
    ASSERT_EQ(times.size(), 4u);
    for (const auto& t : times) EXPECT_TRUE(std::regex_match(t, fixed_width)) << t;

    const std::string done = Uuid::new_v4().to_string(), broken_up = Uuid::new_v4().to_string(),
                      live = Uuid::new_v4().to_string(), negative = Uuid::new_v4().to_string(),
                      unreadable = Uuid::new_v4().to_string();
    std::string sql;
    for (const auto& [id, status] : {std::pair{done, "completed"}, {broken_up, "disbanded"}, {live, "active"}})
        sql +=
            "INSERT INTO teams (id, name, leader_session_id, worker_session_ids, status, created_at, last_active, "
            "worker_results, leader_agent, worker_agents, headless) VALUES ('" +
            id + "', '" + status + "', '" + Uuid::new_v4().to_string() + "', '[]', '" + status +
            "', '2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00', '{}', '{\"kind\":\"claude\"}', '{}', 0);";
    sql +=
        "INSERT INTO tasks (id, name, executor, working_dir, schedule, status, created_at, env, timeout_seconds, "
        "max_retries, retry_delay_seconds, notify_on_success, notify_on_failure) VALUES ('" +
        negative +
        "', 'negative', '{\"kind\":\"shell\",\"command_line\":\"true\"}', '/', "
        "'{\"type\":\"cron\",\"expression\":\"0 0 0 1 1 *\"}', 'Pending', '2025-01-02T03:04:05+00:00', '{}', -5, -3, "
        "-7, 0, 0);";
    // Both its executor and its schedule are bad: the executor is what the warning names.
    sql +=
        "INSERT INTO tasks (id, executor, working_dir, schedule, status, created_at, max_retries, "
        "retry_delay_seconds, notify_on_success, notify_on_failure) VALUES ('" +
        unreadable +
        "', '{\"kind\":\"python\"}', '/', '{\"type\":\"weekly\"}', 'Pending', '2025-01-02T03:04:05+00:00', 0, 0, 0, "
        "0);";
    write_rows(sql);
    restart_daemon();

    auto teams = ask(wire::ClientMessage(wire::ClientMessage::Kind::ListTeams), K::TeamList);
    ASSERT_TRUE(teams.get_if<sm::TeamList>());
    std::map<std::string, wire::TeamStatus> statuses;
    for (const auto& t : teams.get_if<sm::TeamList>()->teams) statuses[t.id.to_string()] = t.status;
    EXPECT_EQ(statuses, (std::map<std::string, wire::TeamStatus>{{done, wire::TeamStatus::Inactive},
                                                                 {broken_up, wire::TeamStatus::Inactive},
                                                                 {live, wire::TeamStatus::Active}}));
    EXPECT_NE(daemon->stderr_text().find("INFO velk_daemon: restored teams from database count=3"), std::string::npos);
    // No project was stored: nothing is said of restoring them.
    EXPECT_EQ(daemon->stderr_text().find("restored projects"), std::string::npos);

    auto listed = ask(cm::GetTask{Uuid::parse(negative), std::nullopt}, K::TaskList);
    ASSERT_TRUE(listed.get_if<sm::TaskList>());
    ASSERT_EQ(listed.get_if<sm::TaskList>()->tasks.size(), 1u);
    const auto& task = listed.get_if<sm::TaskList>()->tasks.front();
    EXPECT_EQ(task.timeout_seconds, std::optional<std::uint64_t>(0));
    EXPECT_EQ(task.max_retries, 0u);
    EXPECT_EQ(task.retry_delay_seconds, 0u);
    const auto log = daemon->stderr_text();
    EXPECT_NE(log.find("skipping task: bad executor JSON task_id=" + unreadable), std::string::npos);
    EXPECT_EQ(log.find("skipping task: bad schedule JSON"), std::string::npos);

    // A provider text outside the stored four fails the listing instead of passing for another.
    daemon->stop();
    write_rows("UPDATE chats SET provider = 'Claude'");
    write_file(dir.path() / "cluster_preferences.json", "{");
    restart_daemon();
    auto chats = ask(wire::ClientMessage(wire::ClientMessage::Kind::ListChats), K::Error);
    ASSERT_TRUE(chats.get_if<sm::Error>());
    EXPECT_EQ(chats.get_if<sm::Error>()->message, "unknown chat provider 'Claude'");
    // Start-up names what it could not read, and what it staged.
    const auto start = daemon->stderr_text();
    EXPECT_NE(
        start.find(
            "WARN velk_daemon: failed to load durable chats from database error=\"unknown chat provider 'Claude'\""),
        std::string::npos);
    EXPECT_NE(start.find("WARN velk_daemon: failed to load cluster preferences - starting empty"), std::string::npos);
    EXPECT_NE(start.find("INFO velk_daemon: artifacts staged for self-update flow client_artifact_count=0"),
              std::string::npos);
}

}  // namespace
}  // namespace velk::test
