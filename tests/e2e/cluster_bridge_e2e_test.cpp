// What a peer's snapshot and a peer's shared settings do to a real velkd: the state starts from
// the node's own database, a snapshot from a node that has never changed anything deletes
// nothing, a later one deletes only rows the cluster does not have; shared settings are saved
// before they apply, and an adopted SSH vault key re-seals the stored secrets.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/db/database.hpp"
#include "daemon/db/notifications.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_vault.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool logged(const VelkdProcess& p, const std::string& text) { return p.stderr_text().find(text) != std::string::npos; }

std::string ask(int port, const std::string& request, const std::string& reply_type) {
    WsTestClient c(port, kTestToken);
    c.send_text(request);
    auto reply = c.next_of_type(reply_type, 60s);
    return reply.value_or("");
}

// The first reply to `request` of one of `types` (a failure reply is often one of them).
std::string ask_any(int port, const std::string& request, const std::vector<std::string>& types) {
    WsTestClient c(port, kTestToken);
    c.send_text(request);
    auto frame = c.next(
        [&](const WsFrame& f) {
            auto type = f.binary ? std::nullopt : json_field(f.data, "type");
            return type && std::find(types.begin(), types.end(), *type) != types.end();
        },
        60s);
    return frame ? frame->data : "";
}

std::string project_id_of(const std::string& reply) {
    return json::parse(reply).find("project")->find("id")->as_string();
}

bool project_stored(const VelkdProcess& p, const Uuid& id) {
    auto db = db::Database::open(p.data_dir() / "data.sqlite3");
    for (const auto& row : db::db_load_projects(*db))
        if (row.id == id) return true;
    return false;
}

class ClusterBridgeE2e : public ::testing::Test {
protected:
    ClusterBridgeE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    void start(int i) {
        cluster_.start(i);
        ASSERT_TRUE(cluster_.wait_healthy(i));
    }
    void restart(int i) { ASSERT_TRUE(cluster_.restart(i)); }
    VelkdProcess& process(int i) { return cluster_.process(i); }
    const fs::path& dir(int i) { return cluster_.node(i).dir->path(); }
    void start_linked() { ASSERT_TRUE(cluster_.start_all()); }
    bool lists(int i, const std::string& request, const std::string& reply_type, const std::string& text) {
        return ask(process(i).port(), request, reply_type).find(text) != std::string::npos;
    }

    TestCluster cluster_;
};

TEST_F(ClusterBridgeE2e, SnapshotsKeepThisNodesRecordsAndDropOnlyRowsTheClusterLacks) {
    // A alone: its project must reach B from A's database after A restarts.
    start(0);
    const auto dir = this->dir(0) / "kept";
    fs::create_directories(dir);
    auto created = ask(process(0).port(), R"({"type":"create_project","name":"kept","working_dir":")" + dir.string() + "\"}",
                       "project_created");
    ASSERT_NE(created.find("\"kept\""), std::string::npos) << created;
    const Uuid kept = *Uuid::try_parse(project_id_of(created));
    restart(0);
    EXPECT_TRUE(logged(process(0), "seeded cluster state from local database"));

    // A row the cluster has never heard of, as a failed earlier delete would leave it.
    const Uuid stale = Uuid::new_v4();
    {
        auto db = db::Database::open(process(0).data_dir() / "data.sqlite3");
        db::ProjectRow row;
        row.id = stale;
        row.name = "left-behind";
        row.working_dir = dir.string();
        row.created_at = row.updated_at = now_utc();
        db::db_save_project(*db, row);
    }

    // B starts empty: its snapshot (version 0, nothing in it) must not wipe anything on A.
    start(1);
    ASSERT_TRUE(cluster_.wait_linked());
    ASSERT_TRUE(wait_until([&] { return logged(process(0), "snapshot: skipping reconciliation"); }, 30s));
    ASSERT_TRUE(wait_until([&] {
        return ask(process(1).port(), R"({"type":"list_projects"})", "project_list").find(kept.to_string()) != std::string::npos;
    }, 30s)) << "the restarted node's own project never reached the new member";
    EXPECT_TRUE(project_stored(process(0), stale));
    // B lists what its replicated state holds a moment before the snapshot is in its database.
    EXPECT_TRUE(wait_until([&] { return project_stored(process(1), kept); }, 30s));

    // B comes back with records of its own: now A's row that no member has is stale, the rest stays.
    restart(1);
    ASSERT_TRUE(wait_until([&] { return logged(process(0), "snapshot: removing stale project from DB"); }, 90s));
    ASSERT_TRUE(wait_until([&] { return !project_stored(process(0), stale); }, 30s));
    EXPECT_TRUE(project_stored(process(0), kept));
    EXPECT_TRUE(project_stored(process(1), kept));
    EXPECT_FALSE(project_stored(process(1), stale));
    EXPECT_NE(ask(process(0).port(), R"({"type":"list_projects"})", "project_list").find(kept.to_string()), std::string::npos);
}

TEST_F(ClusterBridgeE2e, AClientWatchesTheFilesOfAProjectThatAnotherNodeOwns) {
    start_linked();
    const auto dir = this->dir(0) / "watched";
    fs::create_directories(dir);
    auto created = ask(process(0).port(), R"({"type":"create_project","name":"watched","working_dir":")" + dir.string() + "\"}",
                       "project_created");
    const std::string project = project_id_of(created);
    ASSERT_TRUE(wait_until([&] {
        return ask(process(1).port(), R"({"type":"list_projects"})", "project_list").find(project) != std::string::npos;
    }, 30s));

    WsTestClient b(process(1).port(), kTestToken);
    b.send_text(R"({"type":"watch_project_files","project_id":")" + project + "\"}");
    // The owner watches once the subscription has reached it; until then a change goes unseen.
    std::optional<std::string> notice;
    ASSERT_TRUE(wait_until([&] {
        std::ofstream(dir / "notes.txt") << "change " << Uuid::new_v4().to_string();
        notice = b.next_of_type("project_files_changed", 2s);
        return notice.has_value();
    }, 60s)) << process(0).stderr_text();
    EXPECT_NE(notice->find(project), std::string::npos);

    b.send_text(R"({"type":"unwatch_project_files","project_id":")" + project + "\"}");
    // Once the owner has dropped the watch, changes bring nothing more.
    EXPECT_TRUE(wait_until([&] {
        std::ofstream(dir / "notes.txt") << "later " << Uuid::new_v4().to_string();
        return !b.next_of_type("project_files_changed", 2s);
    }, 30s));
}

TEST_F(ClusterBridgeE2e, SharedSettingsSavedOnOneNodeAreReadOnTheOther) {
    start_linked();
    auto saved = ask(process(0).port(),
                     R"({"type":"set_notes_settings","enabled":false,"local_dir":"","user":"","bucket":"team-notes",)"
                     R"("endpoint":"http://127.0.0.1:9","region":"eu-test-1","access_key":"AK","secret_key":"SK","sync_interval_secs":120})",
                     "notes_settings");
    ASSERT_NE(saved.find("team-notes"), std::string::npos) << saved;
    ASSERT_TRUE(wait_until([&] { return lists(1, R"({"type":"get_notes_settings"})", "notes_settings", "team-notes"); }, 30s))
        << process(1).stderr_text();
    auto shared = json::parse(ask(process(1).port(), R"({"type":"get_notes_settings"})", "notes_settings"));
    const auto* settings = shared.find("settings");
    EXPECT_EQ(settings->find("region")->as_string(), "eu-test-1");
    EXPECT_TRUE(settings->find("secret_key_set")->as_bool());
    EXPECT_EQ(settings->find("sync_interval_secs")->as_u64(), 120u);
    // The adopted settings are in use a moment before the file holding them is written.
    EXPECT_TRUE(wait_until([&] { return read_text(process(1).config_path()).find("team-notes") != std::string::npos; }, 30s))
        << "adopted settings are saved";

    const std::string update = R"({"manifest_url":"https://updates.example.invalid/velk/","channel":"unstable","token":null,)"
                               R"("auto_check":false,"interval_secs":7200})";
    auto stored = ask(process(0).port(), R"({"type":"set_remote_update_settings","settings":)" + update + "}",
                      "remote_update_settings");
    ASSERT_NE(stored.find(update), std::string::npos) << stored;
    EXPECT_TRUE(wait_until([&] { return lists(1, R"({"type":"get_remote_update_settings"})", "remote_update_settings", update); }, 30s))
        << process(1).stderr_text();
}

TEST_F(ClusterBridgeE2e, RequestsAboutAProjectAndAnotherNodesRecordsAreServedWhereTheyLive) {
    start_linked();
    const auto dir = this->dir(0) / "owned";
    fs::create_directories(dir);
    write_file(dir / "hello.txt", "kept on A\n");
    const std::string project = project_id_of(ask(
        process(0).port(), R"({"type":"create_project","name":"owned","working_dir":")" + dir.string() + "\"}", "project_created"));
    ASSERT_TRUE(wait_until([&] { return lists(1, R"({"type":"list_projects"})", "project_list", project); }, 30s));
    const std::string a_id = cluster_.node(0).id.to_string(), b_id = cluster_.node(1).id.to_string();

    auto read = json::parse(ask(process(1).port(),
                                R"({"type":"read_project_file","project_id":")" + project + R"(","path":"hello.txt"})",
                                "project_file_content"));
    EXPECT_EQ(read.find("content")->as_string(), "kept on A\n");
    const std::string unknown = Uuid::new_v4().to_string();
    auto missing = json::parse(ask(process(1).port(), R"({"type":"git_status","project_id":")" + unknown + "\"}", "git_error"));
    EXPECT_EQ(missing.find("message")->as_string(), "project " + unknown + " not found");

    // A document saved on B reaches A's database, and A writes it into its project when B asks.
    // A project's document carries the project's id.
    const std::string doc = project;
    auto saved_doc = ask_any(process(1).port(),
        R"({"type":"save_agent_doc","doc":{"id":")" + doc + R"(","scope":{"kind":"project","project_id":")" + project +
            R"("},"targets":[{"key":"claude","rel_path":"CLAUDE.md","content":"Written by A.","enabled":true}],)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}})",
        {"agent_doc_saved", "agent_doc_error"});
    ASSERT_EQ(json_field(saved_doc, "type"), "agent_doc_saved") << saved_doc;
    ASSERT_TRUE(wait_until([&] {
        auto listed = ask(process(0).port(), R"({"type":"list_agent_docs"})", "agent_docs");
        return listed.find(doc) != std::string::npos && listed.find("Written by A.") != std::string::npos;
    }, 30s)) << "the document never reached A's database";
    auto applied = ask_any(process(1).port(),
                           R"({"type":"apply_agent_doc","doc_id":")" + doc + R"(","node_id":")" + a_id + "\"}",
                           {"agent_doc_applied", "agent_doc_error"});
    ASSERT_EQ(json_field(applied, "type"), "agent_doc_applied") << applied;
    auto written = json::parse(applied);
    EXPECT_EQ(written.find("node_id")->as_string(), a_id) << applied;
    ASSERT_EQ(written.find("results")->as_array().size(), 1u) << applied;
    EXPECT_TRUE(written.find("results")->as_array()[0].find("written")->as_bool()) << applied;
    EXPECT_EQ(read_text(dir / "CLAUDE.md"), "Written by A.\n");

    // Each node keeps its own notifications; B's client gets both nodes', oldest first, each
    // marked with the node that keeps it unless it already names one.
    const std::int64_t base = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
    {
        auto a_db = db::Database::open(process(0).data_dir() / "data.sqlite3");
        db::db_save_notification(*a_db, {"kept-on-a", base + 1, "agent_idle", std::nullopt, std::nullopt, "A", "a"});
        auto b_db = db::Database::open(process(1).data_dir() / "data.sqlite3");
        db::db_save_notification(*b_db, {"kept-on-b", base + 3, "agent_idle", std::nullopt, std::nullopt, "B", "b"});
        db::db_save_notification(*b_db, {"relayed", base + 2, "agent_idle", std::nullopt, "another-node", "R", "r"});
    }
    const std::string since = R"({"type":"get_notifications","since_ms":)" + std::to_string(base) + "}";
    auto gathered = json::parse(ask(process(1).port(), since, "notifications"));
    const auto& items = gathered.find("items")->as_array();
    ASSERT_EQ(items.size(), 3u) << ask(process(1).port(), since, "notifications");
    const std::vector<std::pair<std::string, std::string>> expected{
        {"kept-on-a", a_id}, {"relayed", "another-node"}, {"kept-on-b", b_id}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(items[i].find("id")->as_string(), expected[i].first);
        const auto* node = items[i].find("node_id");
        ASSERT_TRUE(node) << expected[i].first << " names no node";
        EXPECT_EQ(node->as_string(), expected[i].second) << expected[i].first;
    }

    // With A gone, its project cannot be served elsewhere, and B answers with what it has.
    cluster_.stop(0);
    ASSERT_TRUE(cluster_.wait_peers(1, 0, 30s));
    auto unreachable = json::parse(ask(process(1).port(),
                                       R"({"type":"read_project_file","project_id":")" + project + R"(","path":"hello.txt"})",
                                       "project_file_error"));
    EXPECT_EQ(unreachable.find("path")->as_string(), "hello.txt");
    EXPECT_EQ(unreachable.find("message")->as_string().rfind("failed to reach peer node: ", 0), 0u)
        << unreachable.find("message")->as_string();
    auto alone = json::parse(ask(process(1).port(), since, "notifications"));
    ASSERT_EQ(alone.find("items")->as_array().size(), 2u);
    EXPECT_EQ(alone.find("items")->as_array()[1].find("id")->as_string(), "kept-on-b");
}

TEST_F(ClusterBridgeE2e, SessionsThatDiedWithANodeLeaveEveryListingWhenItStartsAgain) {
    start_linked();
    WsTestClient a(process(0).port(), kTestToken);
    a.send_text(R"({"type":"new_session","working_dir":")" + dir(0).string() +
                R"(","mode":"pty","name":"doomed","command":"/bin/sh"})");
    auto created = a.created_session("doomed");
    ASSERT_TRUE(created) << process(0).stderr_text();
    const std::string id = json::parse(*created).find("session")->find("id")->as_string();
    a.close();
    ASSERT_TRUE(wait_until([&] { return lists(1, R"({"type":"list_sessions"})", "session_list", id); }, 30s));

    // Killed outright: nothing announces the session's end before the node is back.
    process(0).signal(SIGKILL);
    ASSERT_TRUE(process(0).wait_exit());
    start(0);
    EXPECT_TRUE(wait_until([&] { return logged(process(0), "startup: tombstoned dead session from previous run"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !lists(1, R"({"type":"list_sessions"})", "session_list", id); }, 30s))
        << process(1).stderr_text();
    EXPECT_FALSE(lists(0, R"({"type":"list_sessions"})", "session_list", id));
}

TEST(ClusterSettingsSyncE2e, SharedSettingsAreSavedThenAppliedAndAnAdoptedVaultKeyResealsSecrets) {
    TestCluster::Options options;
    options.nodes = 1;
    options.token = kTestToken;
    options.cluster_token = kTestClusterToken;
    options.extra_config = "ssh_secret_key = \"local-vault-key\"\n";
    TestCluster cluster(options);
    auto& node = cluster.node(0);
    node.id = *Uuid::try_parse("ffffffff-ffff-4fff-bfff-ffffffffffff");
    const int unused = free_loopback_port();
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));
    VelkdProcess& daemon = cluster.process(0);

    const std::string credential = Uuid::new_v4().to_string();
    auto saved = ask(daemon.port(),
                     R"({"type":"save_ssh_credential","credential":{"id":")" + credential +
                         R"(","name":"deploy","kind":"password","created_at":"2026-01-02T03:04:05Z","updated_at":"2026-01-02T03:04:05Z"},"secret":"hunter22"})",
                     "ssh_credential_saved");
    ASSERT_NE(saved.find("ssh_credential_saved"), std::string::npos) << saved;

    // A new member is told this node's cluster settings.
    auto peer = fake_peer(node.peer_port, kTestClusterToken);
    ASSERT_TRUE(peer->read_type("sync_cluster_config", 30s));

    const std::string lower_owner = "00000000-0000-4000-8000-000000000001";
    const std::string own_address = "127.0.0.1:" + std::to_string(node.peer_port);
    const std::string other_address = "127.0.0.1:" + std::to_string(unused);
    peer->send_text(R"({"type":"sync_cluster_config","peers":[")" + other_address + R"(",")" + own_address +
                    R"("],"cluster_token":"","ssh_secret_key":"cluster-vault-key","ssh_secret_key_owner":")" + lower_owner +
                    R"(","peer_nodes":[{"node_id":")" + lower_owner + R"(","name":"first","addresses":[")" + other_address + R"("]}]})");
    // The re-sealed records go out to the members after the save.
    auto upserted = peer->read_type("ssh_credential_upserted", 30s);
    ASSERT_TRUE(upserted) << daemon.stderr_text();
    const std::string config = read_text(daemon.config_path());
    EXPECT_NE(config.find("cluster-vault-key"), std::string::npos) << config;
    EXPECT_NE(config.find(lower_owner), std::string::npos) << config;
    EXPECT_NE(config.find(other_address), std::string::npos) << config;
    EXPECT_EQ(config.find(own_address), std::string::npos) << "a node never lists itself as its peer:\n" << config;
    EXPECT_NE(config.find(kTestClusterToken), std::string::npos) << "an empty token keeps the local one";
    {
        auto db = db::Database::open(daemon.data_dir() / "data.sqlite3");
        auto record = ssh::db_load_ssh_credential_record(*db, *Uuid::try_parse(credential));
        ASSERT_TRUE(record);
        EXPECT_EQ(ssh::decrypt_ssh_secret("cluster-vault-key", record->secret_enc), "hunter22");
    }

    // A key owned by a higher id than the adopted owner is ignored; older notes settings too.
    peer->send_text(R"({"type":"sync_cluster_config","peers":[")" + other_address +
                    R"("],"ssh_secret_key":"another-key","ssh_secret_key_owner":"00000000-0000-4000-8000-000000000002"})");
    peer->send_text(R"({"type":"sync_notes_config","config":{"enabled":false,"bucket":"shared-bucket","sync_interval_secs":10,"updated_at":5}})");
    peer->send_text(R"({"type":"sync_notes_config","config":{"enabled":false,"bucket":"older-bucket","sync_interval_secs":90,"updated_at":3}})");
    peer->send_text(R"({"type":"sync_remote_update_config","settings":{"manifest_url":"https://updates.example.invalid/m.json","channel":"unstable","auto_check":false,"interval_secs":3600}})");
    ASSERT_TRUE(wait_until([&] { return read_text(daemon.config_path()).find("updates.example.invalid") != std::string::npos; }, 30s))
        << daemon.stderr_text();
    const std::string after = read_text(daemon.config_path());
    EXPECT_EQ(after.find("another-key"), std::string::npos) << after;
    EXPECT_NE(after.find("cluster-vault-key"), std::string::npos) << after;
    EXPECT_NE(after.find("shared-bucket"), std::string::npos) << after;
    EXPECT_EQ(after.find("older-bucket"), std::string::npos) << after;
    EXPECT_NE(after.find("sync_interval_secs = 60"), std::string::npos) << "a shared interval has a floor of 60 s:\n" << after;
    EXPECT_NE(after.find("unstable"), std::string::npos) << after;
    peer->send_close();
}

}  // namespace
}  // namespace velk::test
