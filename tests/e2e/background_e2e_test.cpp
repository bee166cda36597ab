// A real velkd on loopback: a stand-in agent that works and then stops raises one idle
// notification (pushed, stored, kept across a restart), its title and working state reach the
// session record, and the upkeep loop prunes stored output down to the configured rows.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "support/daemon_fixture.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
    auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

Uuid new_session(TypedClient& c, const std::filesystem::path& dir, const std::string& name,
                 const std::filesystem::path& command) {
    cm::NewSession m;
    m.working_dir = dir.string();
    m.mode = wire::SessionMode::Pty;
    m.name = name;
    m.command = command.string();
    c.send(m);
    auto created = c.next<sm::SessionCreated>([&](const sm::SessionCreated& s) { return s.session.name == name; }, 60s);
    EXPECT_TRUE(created) << "no session_created";
    return created ? created->session.id : Uuid::nil();
}

class BackgroundE2e : public DaemonTest {
protected:
    void start(const std::string& config, const std::string& installation = "") {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n" + config;
        start_daemon(options, installation);
    }
};

HttpReply notifications(int port) {
    return http_request(port, "GET", "/notifications", {{"Authorization", "Bearer " + kTestToken}});
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Rows of session_output for `session_id`, read as any SQLite client would while the daemon runs.
std::optional<int> output_rows(const std::filesystem::path& db_path, const std::string& session_id) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    std::optional<int> n;
    if (sqlite3_prepare_v2(
            db, "SELECT count(*) FROM session_output WHERE session_id = ?1 AND line NOT LIKE '__VELK_RESIZE__:%'", -1,
            &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

TEST_F(BackgroundE2e, IdleAgentRaisesOneDurableNotification) {
    ASSERT_NO_FATAL_FAILURE(start(""));

    // Works (a spinner title) for two seconds, then shows a plain title and waits.
    auto agent = write_script(dir.path(), "agent.sh",
                              "sleep 0.5\n"
                              "printf '\\033]0;\\342\\240\\213 Refactor parser\\007'\n"
                              "sleep 2\n"
                              "printf '\\033]0;\\342\\234\\263 Refactor parser\\007'\n"
                              "exec sleep 600\n");
    TypedClient c(daemon->port(), kTestToken);
    const auto session = new_session(c, dir.path(), "api-server", agent);
    ASSERT_FALSE(session.is_nil());
    const std::string id = session.to_string();

    auto idle = c.next<sm::AgentIdle>({}, 30s);
    ASSERT_TRUE(idle) << daemon->stderr_text();
    EXPECT_EQ(idle->session_id, session);
    EXPECT_EQ(idle->detail, "Refactor parser");
    EXPECT_EQ(idle->session_name, "api-server");
    EXPECT_EQ(idle->working_dir, dir.path().string());

    // The record follows the title (after its debounce) and the working state.
    auto titled = c.next<sm::SessionUpdated>(
        [](const sm::SessionUpdated& u) {
            return u.session.terminal_title == "Refactor parser" && !u.session.agent_working;
        },
        30s);
    EXPECT_TRUE(titled);

    std::string stored;
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = notifications(daemon->port());
            stored = r.body;
            return r.status == 200 && stored.find("\"agent_idle\"") != std::string::npos;
        },
        30s))
        << stored;
    EXPECT_EQ(count_of(stored, "\"agent_idle\""), 1u) << stored;
    EXPECT_NE(stored.find("\"title\":\"api-server finished\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"body\":\"Refactor parser\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("\"session_id\":\"" + id + "\""), std::string::npos) << stored;
    // No second spell followed: still exactly one.
    EXPECT_FALSE(c.next<sm::AgentIdle>({}, 3s));

    // Stored notifications outlive the daemon.
    c.frames().close();
    ASSERT_TRUE(daemon->stop());
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    auto after = notifications(daemon->port());
    ASSERT_EQ(after.status, 200);
    EXPECT_EQ(count_of(after.body, "\"agent_idle\""), 1u) << after.body;
    EXPECT_NE(after.body.find("\"session_id\":\"" + id + "\""), std::string::npos) << after.body;
}

// A title whose end comes in a later piece of output, one without an escape of its own, is still
// taken whole: what the monitor carries between pieces is kept where it was made.
TEST_F(BackgroundE2e, ATitleWrittenInTwoPiecesIsTakenWhole) {
    ASSERT_NO_FATAL_FAILURE(start(""));
    auto program = write_script(dir.path(), "titled.sh",
                                "printf 'plain output first\\n'\n"
                                "sleep 0.3\n"
                                "printf '\\033]0;Building'\n"
                                "sleep 0.3\n"
                                "printf ' the docs\\007'\n"
                                "exec sleep 600\n");
    TypedClient c(daemon->port(), kTestToken);
    ASSERT_FALSE(new_session(c, dir.path(), "docs", program).is_nil());
    EXPECT_TRUE(c.next<sm::SessionUpdated>(
        [](const sm::SessionUpdated& u) { return u.session.terminal_title == "Building the docs"; }, 30s))
        << daemon->stderr_text();
}

TEST_F(BackgroundE2e, UpkeepPrunesStoredOutputToTheConfiguredRows) {
    ASSERT_NO_FATAL_FAILURE(start("output_keep_rows = 10\n"));

    // One chunk per line, so the capture stores hundreds of rows.
    auto chatty =
        write_script(dir.path(), "chatty.sh",
                     "i=0\nwhile [ $i -lt 300 ]; do echo line $i; sleep 0.01; i=$((i+1)); done\nexec sleep 600\n");
    TypedClient c(daemon->port(), kTestToken);
    const auto session = new_session(c, dir.path(), "chatty", chatty);
    ASSERT_FALSE(session.is_nil());
    const std::string id = session.to_string();
    const auto db_path = daemon->data_dir() / "data.sqlite3";
    ASSERT_TRUE(wait_until([&] { return output_rows(db_path, id).value_or(0) >= 100; }, 60s))
        << output_rows(db_path, id).value_or(-1);

    // The first prune comes a minute after start.
    ASSERT_TRUE(wait_until([&] { return output_rows(db_path, id).value_or(-1) == 10; }, 150s))
        << output_rows(db_path, id).value_or(-1);
    // Logged once the deletion is committed, so moments after the rows are gone.
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("pruned session output rows") != std::string::npos; }, 30s));
}

// The auto-check reads the channel's manifest with the configured token and tells the clients
// about a newer release; it downloads nothing.
TEST_F(BackgroundE2e, AutoCheckAnnouncesANewerPublishedRelease) {
    StubHttpServer manifests([](const StubRequest& req) {
        StubResponse r;
        if (req.target != "/rel/manifest-unstable.json") {
            r.status = 404;
            r.pieces = {"{}"};
            return r;
        }
        r.pieces = {R"({"version":"v1.15.0","build_date":"2026-12-01","artifacts":[]})"};
        return r;
    });
    ASSERT_NO_FATAL_FAILURE(start("\n[update]\nmanifest_url = \"" + manifests.base_url() +
                                      "/rel/manifest.json\"\nchannel = \"unstable\"\ntoken = \"manifest-secret\"\n"
                                      "auto_check = true\ninterval_secs = 600\n",
                                  "install"));
    TypedClient client(daemon->port(), kTestToken);

    // The first check runs half a minute after start.
    auto announced = client.next<sm::RemoteUpdateAvailable>({}, 90s);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->manifest_version, "v1.15.0");
    EXPECT_EQ(announced->manifest_build_date, "2026-12-01");
    EXPECT_EQ(announced->daemon_version, "1.14.2");
    EXPECT_EQ(announced->manifest_url, manifests.base_url() + "/rel/manifest-unstable.json");
    // The start-up refresh of the co-located CLI reads the same manifest; nothing else is fetched.
    auto seen = manifests.requests();
    ASSERT_FALSE(seen.empty());
    for (auto& r : seen) {
        EXPECT_EQ(r.target, "/rel/manifest-unstable.json");
        EXPECT_EQ(r.headers["authorization"], "Bearer manifest-secret");
    }
    EXPECT_EQ(daemon->stderr_text().find("manifest-secret"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
