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
#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace pm = wire::peer_message;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a wait that searches the result simply
// finds nothing yet and tries again.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain substring search: the tests that use it depend on the daemon's exact log wording, so
// rewording such a message there means changing it here too.
bool logged(const VelkdProcess& p, const std::string& text) { return p.stderr_text().find(text) != std::string::npos; }

// The reply of type T to `request` on a fresh client of the daemon on `port` (nothing, and a
// test failure, when none comes).
template <typename T>
std::optional<T> bridge_ask(int port, const wire::ClientMessage& request) {
    // Each call has its own connection, which ends with this function, so a reply or notice left
    // from an earlier request cannot be taken for this one.
    TypedClient c(port, kTestToken);
    c.send(request);
    auto reply = c.next<T>({}, 60s);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void. The failure is recorded here, and the caller still has to check the optional before
    // using it.
    EXPECT_TRUE(reply) << "no answer to " << wire::serialize_client_message(request);
    return reply;
}

// The first reply to `request` of kind `wanted` or `failed` (a failure reply).
wire::ServerMessage bridge_ask_either(int port, const wire::ClientMessage& request, wire::ServerMessage::Kind wanted,
                                      wire::ServerMessage::Kind failed) {
    TypedClient c(port, kTestToken);
    c.send(request);
    // Taking the failure kind as well ends the wait as soon as the daemon refuses, and lets the
    // caller print the refusal instead of running into the 60 s limit.
    auto reply =
        c.next_matching([&](const wire::ServerMessage& m) { return m.kind() == wanted || m.kind() == failed; }, 60s);
    EXPECT_TRUE(reply) << "no answer to " << wire::serialize_client_message(request);
    // A timeout becomes a message of kind Unknown, so callers can go on to test for the type they
    // want and fail there without handling an optional.
    return reply ? std::move(*reply) : wire::ServerMessage(wire::ServerMessage::Kind::Unknown);
}

// Sets only the name and the folder; the other fields keep their defaults. The tests make the
// folder before they send this.
cm::CreateProject project_named(const std::string& name, const fs::path& dir) {
    cm::CreateProject m;
    m.name = name;
    m.working_dir = dir.string();
    return m;
}

// Reads the daemon's database file through a handle of its own, so it tells what is on disk, while
// project_listed tells what the running daemon answers. The two can differ for a moment, and the
// snapshot test relies on telling them apart.
bool project_stored(const VelkdProcess& p, const Uuid& id) {
    auto db = db::Database::open(p.data_dir() / "data.sqlite3");
    for (const auto& row : db::db_load_projects(*db))
        if (row.id == id) return true;
    return false;
}

// Two nodes that share a client token and a cluster token. Nothing runs after construction: each
// test starts the nodes itself, because the order in which they come up is part of what some tests
// check.
class ClusterBridgeE2e : public ::testing::Test {
protected:
    // options() is static because it is called while the fixture is still being built, before
    // cluster_ exists.
    ClusterBridgeE2e() : cluster_(options()) {}
    static TestCluster::Options options() {
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    // A failed ASSERT in these void helpers returns from the helper only; the test body goes on
    // with the failure recorded.
    void start(int i) {
        cluster_.start(i);
        ASSERT_TRUE(cluster_.wait_healthy(i));
    }
    void restart(int i) { ASSERT_TRUE(cluster_.restart(i)); }
    VelkdProcess& process(int i) { return cluster_.process(i); }
    const fs::path& dir(int i) { return cluster_.node(i).dir->path(); }
    // For tests that need both nodes from the outset. Tests about joining call start(0) and
    // start(1) apart, with work done in between.
    void start_linked() { ASSERT_TRUE(cluster_.start_all()); }
    // No reply counts as not listed, but bridge_ask has then already recorded a failure, so a
    // check that a project is absent cannot pass just because the daemon was silent.
    bool project_listed(int i, const Uuid& id) {
        auto list = bridge_ask<sm::ProjectList>(process(i).port(),
                                                wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
        return list && std::any_of(list->projects.begin(), list->projects.end(),
                                   [&](const wire::Project& p) { return p.id == id; });
    }
    bool session_listed(int i, const Uuid& id) {
        auto list = bridge_ask<sm::SessionList>(process(i).port(),
                                                wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        return list && std::any_of(list->sessions.begin(), list->sessions.end(),
                                   [&](const wire::SessionInfo& s) { return s.id == id; });
    }

    // gtest builds a new fixture object for each test, so no test sees another's nodes or records.
    TestCluster cluster_;
};

TEST_F(ClusterBridgeE2e, SnapshotsKeepThisNodesRecordsAndDropOnlyRowsTheClusterLacks) {
    // A alone: its project must reach B from A's database after A restarts.
    start(0);
    // The new variable dir already hides the member function in its own initializer, hence the
    // call through this->.
    const auto dir = this->dir(0) / "kept";
    fs::create_directories(dir);
    auto created = bridge_ask<sm::ProjectCreated>(process(0).port(), project_named("kept", dir));
    ASSERT_TRUE(created);
    ASSERT_EQ(created->project.name, "kept");
    const Uuid kept = created->project.id;
    restart(0);
    EXPECT_TRUE(logged(process(0), "seeded cluster state from local database"));

    // A row the cluster has never heard of, as a failed earlier delete would leave it.
    const Uuid stale = Uuid::new_v4();
    {
        // Written straight into the file of the running daemon, and only after the restart: the
        // state was seeded before this row existed. Added before the restart, the row would have
        // been seeded like any other project and would not be stale.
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
    // Waiting for this message makes the later check on the stale row mean something: by then A
    // has dealt with the empty snapshot, rather than not having received it yet.
    ASSERT_TRUE(wait_until([&] { return logged(process(0), "snapshot: skipping reconciliation"); }, 30s));
    ASSERT_TRUE(wait_until([&] { return project_listed(1, kept); }, 30s))
        << "the restarted node's own project never reached the new member";
    EXPECT_TRUE(project_stored(process(0), stale));
    // B lists what its replicated state holds a moment before the snapshot is in its database.
    EXPECT_TRUE(wait_until([&] { return project_stored(process(1), kept); }, 30s));

    // B comes back with records of its own: now A's row that no member has is stale, the rest stays.
    restart(1);
    // This depends on the wait just before the restart: with the kept project in its database, B
    // has something to seed from. Were it still empty, A would skip its snapshot again and this
    // message would not come.
    ASSERT_TRUE(wait_until([&] { return logged(process(0), "snapshot: removing stale project from DB"); }, 90s));
    // Waited for separately, since the message alone does not show that the row has already gone
    // from the file.
    ASSERT_TRUE(wait_until([&] { return !project_stored(process(0), stale); }, 30s));
    EXPECT_TRUE(project_stored(process(0), kept));
    EXPECT_TRUE(project_stored(process(1), kept));
    // The stale row was only ever in A's file and not in the state A shares, so it must not have
    // travelled to B either.
    EXPECT_FALSE(project_stored(process(1), stale));
    EXPECT_TRUE(project_listed(0, kept));
}

TEST_F(ClusterBridgeE2e, AClientWatchesTheFilesOfAProjectThatAnotherNodeOwns) {
    start_linked();
    const auto dir = this->dir(0) / "watched";
    fs::create_directories(dir);
    auto created = bridge_ask<sm::ProjectCreated>(process(0).port(), project_named("watched", dir));
    ASSERT_TRUE(created);
    const Uuid project = created->project.id;
    // B has to know the project before it is asked to watch it, since the request goes to B and
    // names only the project's id.
    ASSERT_TRUE(wait_until([&] { return project_listed(1, project); }, 30s));

    // One client is kept for the whole test: notices arrive on the connection that subscribed, and
    // bridge_ask closes its connection after one reply.
    TypedClient b(process(1).port(), kTestToken);
    b.send(cm::WatchProjectFiles{project});
    // The owner watches once the subscription has reached it; until then a change goes unseen.
    std::optional<sm::ProjectFilesChanged> notice;
    ASSERT_TRUE(wait_until(
        [&] {
            // The new id makes the content differ on every try, so each write is a real change.
            // The temporary stream is closed at the end of this statement, so the text is in the
            // file before the wait for a notice begins.
            std::ofstream(dir / "notes.txt") << "change " << Uuid::new_v4().to_string();
            notice = b.next<sm::ProjectFilesChanged>({}, 2s);
            return notice.has_value();
        },
        60s))
        << process(0).stderr_text();
    EXPECT_EQ(notice->project_id, project);

    b.send(cm::UnwatchProjectFiles{project});
    // Once the owner has dropped the watch, changes bring nothing more.
    EXPECT_TRUE(wait_until(
        [&] {
            // Succeeds on the first write that is followed by two silent seconds. Notices still
            // queued from earlier writes are used up by the failed tries.
            std::ofstream(dir / "notes.txt") << "later " << Uuid::new_v4().to_string();
            return !b.next<sm::ProjectFilesChanged>({}, 2s);
        },
        30s));
}

// The owner's folder of a project another node's client watches is removed and made again: the
// owner watches the new one for that client, as for its own.
TEST_F(ClusterBridgeE2e, AWatchOfAnotherNodesProjectFollowsItsFolderMadeAgain) {
    start_linked();
    const auto dir = this->dir(0) / "recloned";
    // The subfolder is there from the start and is made again later, so that the second half can
    // check a file below the top folder.
    fs::create_directories(dir / "src");
    auto created = bridge_ask<sm::ProjectCreated>(process(0).port(), project_named("recloned", dir));
    ASSERT_TRUE(created);
    const Uuid project = created->project.id;
    ASSERT_TRUE(wait_until([&] { return project_listed(1, project); }, 30s));

    TypedClient b(process(1).port(), kTestToken);
    b.send(cm::WatchProjectFiles{project});
    // Writes until a notice arrives, up to 60 s in steps of about 2 s. It serves both before the
    // removal and after it, when the owner may need time to watch the new folder.
    const auto told_after_writing = [&](const fs::path& file) {
        return wait_until(
            [&] {
                std::ofstream(file) << "change " << Uuid::new_v4().to_string();
                return b.next<sm::ProjectFilesChanged>({}, 2s).has_value();
            },
            60s);
    };
    ASSERT_TRUE(told_after_writing(dir / "notes.txt")) << process(0).stderr_text();

    fs::remove_all(dir);
    ASSERT_TRUE(b.next<sm::ProjectFilesChanged>({}, 20s)) << "the folder's removal is told";
    fs::create_directories(dir / "src");
    // The file lies in src, so a watch on the new top folder alone would not be enough. B has not
    // subscribed again: the first subscription has to carry over.
    EXPECT_TRUE(told_after_writing(dir / "src" / "after.txt")) << process(0).stderr_text();
    b.send(cm::UnwatchProjectFiles{project});
}

TEST_F(ClusterBridgeE2e, SharedSettingsSavedOnOneNodeAreReadOnTheOther) {
    start_linked();
    auto saved = bridge_ask<sm::NotesSettings>(process(0).port(), notes_settings("team-notes", "eu-test-1"));
    ASSERT_TRUE(saved);
    // The same reply type answers reads as well as saves, so its arrival alone proves little; the
    // bucket shows that the new settings were taken.
    ASSERT_EQ(saved->settings.bucket, "team-notes") << wire::serialize_server_message(*saved);
    const auto notes_on_b = [&] {
        return bridge_ask<sm::NotesSettings>(process(1).port(), cm::GetNotesSettings{std::nullopt});
    };
    ASSERT_TRUE(wait_until(
        [&] {
            auto shared = notes_on_b();
            return shared && shared->settings.bucket == "team-notes";
        },
        30s))
        << process(1).stderr_text();
    // Asked once more because wait_until only tells whether the condition came true; the settings
    // read inside it are gone.
    auto shared = notes_on_b();
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->settings.region, "eu-test-1");
    EXPECT_TRUE(shared->settings.secret_key_set);
    EXPECT_EQ(shared->settings.sync_interval_secs, 120u);
    // The adopted settings are in use a moment before the file holding them is written.
    EXPECT_TRUE(
        wait_until([&] { return read_text(process(1).config_path()).find("team-notes") != std::string::npos; }, 30s))
        << "adopted settings are saved";

    wire::RemoteUpdateSettings update;
    update.manifest_url = "https://updates.example.invalid/velk/";
    update.channel = wire::UpdateChannel::Unstable;
    update.auto_check = false;
    update.interval_secs = 7200;
    // Compares each field that was set and also requires that no token is present, as none was
    // given. It is used on the saver's own reply and on what B reads, so both must match the
    // request.
    const auto same = [&](const wire::RemoteUpdateSettings& s) {
        return s.manifest_url == update.manifest_url && s.channel == update.channel && !s.token &&
               s.auto_check == update.auto_check && s.interval_secs == update.interval_secs;
    };
    auto stored = bridge_ask<sm::RemoteUpdateSettings>(process(0).port(), cm::SetRemoteUpdateSettings{update});
    ASSERT_TRUE(stored);
    ASSERT_TRUE(same(stored->settings)) << wire::serialize_server_message(*stored);
    EXPECT_TRUE(wait_until(
        [&] {
            auto read = bridge_ask<sm::RemoteUpdateSettings>(
                process(1).port(), wire::ClientMessage(wire::ClientMessage::Kind::GetRemoteUpdateSettings));
            return read && same(read->settings);
        },
        30s))
        << process(1).stderr_text();
}

// Notes settings saved while no member is linked reach a member as it links.
TEST_F(ClusterBridgeE2e, NotesSettingsSavedAloneReachAMemberAsItLinks) {
    start(0);
    auto saved = bridge_ask<sm::NotesSettings>(process(0).port(), notes_settings("early-notes", "eu-test-2"));
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->settings.bucket, "early-notes") << wire::serialize_server_message(*saved);
    // Started only after the save was answered, so B cannot have received the settings as a live
    // change.
    start(1);
    ASSERT_TRUE(cluster_.wait_linked());
    EXPECT_TRUE(wait_until(
        [&] {
            auto shared = bridge_ask<sm::NotesSettings>(process(1).port(), cm::GetNotesSettings{std::nullopt});
            return shared && shared->settings.bucket == "early-notes" && shared->settings.region == "eu-test-2";
        },
        30s))
        << process(1).stderr_text();
}

TEST_F(ClusterBridgeE2e, RequestsAboutAProjectAndAnotherNodesRecordsAreServedWhereTheyLive) {
    start_linked();
    const auto dir = this->dir(0) / "owned";
    fs::create_directories(dir);
    write_file(dir / "hello.txt", "kept on A\n");
    auto created = bridge_ask<sm::ProjectCreated>(process(0).port(), project_named("owned", dir));
    ASSERT_TRUE(created);
    const Uuid project = created->project.id;
    ASSERT_TRUE(wait_until([&] { return project_listed(1, project); }, 30s));
    const std::string a_id = cluster_.node(0).id.to_string(), b_id = cluster_.node(1).id.to_string();

    // The file exists only in A's folder, so B can answer with its content only by having A read
    // it.
    auto read = bridge_ask<sm::ProjectFileContent>(process(1).port(), cm::ReadProjectFile{project, "hello.txt"});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content, "kept on A\n");
    const Uuid unknown = Uuid::new_v4();
    // No node owns this id, so the request has nowhere to go and must come back as an error that
    // names the project.
    auto missing = bridge_ask<sm::GitError>(process(1).port(), cm::GitStatus{unknown});
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->message, "project " + unknown.to_string() + " not found");

    // A document saved on B reaches A's database, and A writes it into its project when B asks.
    // A project's document carries the project's id.
    const Uuid doc = project;
    const SystemTime stamp = parse_rfc3339("2026-01-01T00:00:00Z");
    const auto saved_doc = bridge_ask_either(
        process(1).port(),
        cm::SaveAgentDoc{wire::AgentDocRecord{doc,
                                              wire::AgentDocScope{wire::agent_doc_scope::Project{project}},
                                              {wire::AgentDocTarget{"claude", "CLAUDE.md", "Written by A.", true}},
                                              stamp,
                                              stamp}},
        wire::ServerMessage::Kind::AgentDocSaved, wire::ServerMessage::Kind::AgentDocError);
    ASSERT_TRUE(saved_doc.get_if<sm::AgentDocSaved>()) << wire::serialize_server_message(saved_doc);
    ASSERT_TRUE(wait_until(
        [&] {
            auto listed = bridge_ask<sm::AgentDocs>(process(0).port(),
                                                    wire::ClientMessage(wire::ClientMessage::Kind::ListAgentDocs));
            return listed && std::any_of(listed->docs.begin(), listed->docs.end(), [&](const wire::AgentDocRecord& d) {
                       // The check for an empty list comes first because front() on an empty
                       // vector is undefined.
                       return d.id == doc && !d.targets.empty() && d.targets.front().content == "Written by A.";
                   });
        },
        30s))
        << "the document never reached A's database";
    // Sent to B but naming A as the node to write on. The wait above matters: A has to hold the
    // document before it can be asked to apply it.
    const auto applied =
        bridge_ask_either(process(1).port(), cm::ApplyAgentDoc{doc, std::nullopt, cluster_.node(0).id},
                          wire::ServerMessage::Kind::AgentDocApplied, wire::ServerMessage::Kind::AgentDocError);
    const auto applied_text = wire::serialize_server_message(applied);
    const auto* written = applied.get_if<sm::AgentDocApplied>();
    ASSERT_TRUE(written) << applied_text;
    EXPECT_EQ(written->node_id, a_id) << applied_text;
    // One target in the document gives one result; the ASSERT also guards the index used next.
    ASSERT_EQ(written->results.size(), 1u) << applied_text;
    EXPECT_TRUE(written->results[0].written) << applied_text;
    // The content was sent without a final newline, and the written file ends with one.
    EXPECT_EQ(read_text(dir / "CLAUDE.md"), "Written by A.\n");

    // Each node keeps its own notifications; B's client gets both nodes', oldest first, each
    // marked with the node that keeps it unless it already names one.
    const std::int64_t base =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    {
        auto a_db = db::Database::open(process(0).data_dir() / "data.sqlite3");
        // With base = 1000 the rows stand at 1001 on A, and 1003 and 1002 on B, saved in that
        // order. The expected list is 1001, 1002, 1003, so merging the nodes' lists without
        // sorting by time would fail.
        db::db_save_notification(*a_db, {"kept-on-a", base + 1, "agent_idle", std::nullopt, std::nullopt, "A", "a"});
        auto b_db = db::Database::open(process(1).data_dir() / "data.sqlite3");
        db::db_save_notification(*b_db, {"kept-on-b", base + 3, "agent_idle", std::nullopt, std::nullopt, "B", "b"});
        db::db_save_notification(*b_db, {"relayed", base + 2, "agent_idle", std::nullopt, "another-node", "R", "r"});
    }
    // Asking from base on keeps notifications made earlier in the test out of the counts below.
    const cm::GetNotifications since{base};
    auto gathered = bridge_ask<sm::Notifications>(process(1).port(), since);
    ASSERT_TRUE(gathered);
    const auto& items = gathered->items;
    // The loop below indexes items by the length of the expected list, so the sizes must agree
    // before it runs.
    ASSERT_EQ(items.size(), 3u) << wire::serialize_server_message(*gathered);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"kept-on-a", a_id}, {"relayed", "another-node"}, {"kept-on-b", b_id}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(items[i].id, expected[i].first);
        ASSERT_TRUE(items[i].node_id) << expected[i].first << " names no node";
        EXPECT_EQ(*items[i].node_id, expected[i].second) << expected[i].first;
    }

    // With A gone, its project cannot be served elsewhere, and B answers with what it has.
    cluster_.stop(0);
    // B must have noticed that A is gone before it is asked, or the answers would depend on how
    // far the disconnect had got.
    ASSERT_TRUE(cluster_.wait_peers(1, 0, 30s));
    auto unreachable = bridge_ask<sm::ProjectFileError>(process(1).port(), cm::ReadProjectFile{project, "hello.txt"});
    ASSERT_TRUE(unreachable);
    EXPECT_EQ(unreachable->path, "hello.txt");
    // rfind with position 0 tests for a prefix only; what follows the colon depends on how the
    // connection failed.
    EXPECT_EQ(unreachable->message.rfind("failed to reach peer node: ", 0), 0u) << unreachable->message;
    auto alone = bridge_ask<sm::Notifications>(process(1).port(), since);
    ASSERT_TRUE(alone);
    // Only B's own two rows remain, in time order: relayed at base + 2, then kept-on-b at base +
    // 3, which is why index 1 is checked.
    ASSERT_EQ(alone->items.size(), 2u);
    EXPECT_EQ(alone->items[1].id, "kept-on-b");
}

TEST_F(ClusterBridgeE2e, SessionsThatDiedWithANodeLeaveEveryListingWhenItStartsAgain) {
    start_linked();
    TypedClient a(process(0).port(), kTestToken);
    const Uuid id = new_shell(a, dir(0), "doomed");
    ASSERT_FALSE(id.is_nil()) << process(0).stderr_text();
    a.frames().close();
    // B must list the session before A is killed; otherwise its absence at the end would prove
    // nothing.
    ASSERT_TRUE(wait_until([&] { return session_listed(1, id); }, 30s));

    // Killed outright: nothing announces the session's end before the node is back.
    process(0).signal(SIGKILL);
    // The old process has to be gone before another is started on the same data folder and ports.
    ASSERT_TRUE(process(0).wait_exit());
    start(0);
    EXPECT_TRUE(
        wait_until([&] { return logged(process(0), "startup: tombstoned dead session from previous run"); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !session_listed(1, id); }, 30s)) << process(1).stderr_text();
    EXPECT_FALSE(session_listed(0, id));
}

// One real node and a scripted peer in place of a second daemon, so the test decides exactly which
// settings frames arrive and in what order, including some that must be ignored.
TEST(ClusterSettingsSyncE2e, SharedSettingsAreSavedThenAppliedAndAnAdoptedVaultKeyResealsSecrets) {
    TestCluster::Options options;
    options.nodes = 1;
    options.token = kTestToken;
    options.cluster_token = kTestClusterToken;
    options.extra_config = "ssh_secret_key = \"local-vault-key\"\n";
    TestCluster cluster(options);
    auto& node = cluster.node(0);
    // Set before the start. This id sorts above both owner ids used below, so a key owned by
    // either of them ranks ahead of this node's own.
    node.id = *Uuid::try_parse("ffffffff-ffff-4fff-bfff-ffffffffffff");
    const int unused = free_loopback_port();
    cluster.start(0);
    ASSERT_TRUE(cluster.wait_healthy(0));
    VelkdProcess& daemon = cluster.process(0);

    const std::string credential = Uuid::new_v4().to_string();
    cm::SaveSshCredential save;
    save.credential.id = Uuid::parse(credential);
    save.credential.name = "deploy";
    save.credential.kind = wire::SshCredentialKind::Password;
    save.credential.created_at = save.credential.updated_at = parse_rfc3339("2026-01-02T03:04:05Z");
    save.secret = "hunter22";
    // Stored while the local vault key is in force, so that adopting another key has a secret to
    // seal again.
    ASSERT_TRUE(bridge_ask<sm::SshCredentialSaved>(daemon.port(), save));

    // A new member is told this node's cluster settings.
    auto peer = fake_peer(node.peer_port, kTestClusterToken);
    ASSERT_TRUE(read_peer<pm::SyncClusterConfig>(*peer));

    const std::string lower_owner = "00000000-0000-4000-8000-000000000001";
    const std::string own_address = "127.0.0.1:" + std::to_string(node.peer_port);
    const std::string other_address = "127.0.0.1:" + std::to_string(unused);
    pm::SyncClusterConfig adopted;
    // The node's own address is included on purpose: it must be left out of the saved list while
    // the other one is kept.
    adopted.peers = {other_address, own_address};
    adopted.cluster_token = "";
    adopted.ssh_secret_key = "cluster-vault-key";
    adopted.ssh_secret_key_owner = Uuid::parse(lower_owner);
    adopted.peer_nodes = {wire::PeerEntry{Uuid::parse(lower_owner), "first", {other_address}}};
    send_peer(*peer, adopted);
    // The re-sealed records go out to the members after the save.
    auto upserted = read_peer<pm::SshCredentialUpserted>(*peer);
    ASSERT_TRUE(upserted) << daemon.stderr_text();
    EXPECT_EQ(upserted->record.id.to_string(), credential);
    // Read without waiting: the upsert that has just arrived is sent after the save, so the file
    // must already hold the adopted settings.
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
        // Decrypting with the adopted key shows that the stored secret was sealed again, and not
        // just that the key in the config was replaced.
        EXPECT_EQ(ssh::decrypt_ssh_secret("cluster-vault-key", record->secret_enc), "hunter22");
    }

    // A key owned by a higher id than the adopted owner is ignored; older notes settings too.
    pm::SyncClusterConfig higher_owner;
    // This owner ends in 2, the adopted one in 1. It still sorts below the node's own id, so the
    // key is refused because of the owner adopted earlier, not because of the node itself.
    higher_owner.peers = {other_address};
    higher_owner.ssh_secret_key = "another-key";
    higher_owner.ssh_secret_key_owner = Uuid::parse("00000000-0000-4000-8000-000000000002");
    send_peer(*peer, higher_owner);
    const auto notes = [](const std::string& bucket, std::uint64_t interval, std::int64_t updated_at) {
        wire::SharedNotesConfig c;
        c.bucket = bucket;
        c.sync_interval_secs = interval;
        c.updated_at = updated_at;
        return pm::SyncNotesConfig{c};
    };
    // Time 5 arrives before time 3, so the second frame is the older one and must change nothing.
    // The interval of 10 is raised to 60; had the older frame won, its 90 is above the floor and
    // would not give 60.
    send_peer(*peer, notes("shared-bucket", 10, 5));
    send_peer(*peer, notes("older-bucket", 90, 3));
    wire::RemoteUpdateSettings update;
    update.manifest_url = "https://updates.example.invalid/m.json";
    update.channel = wire::UpdateChannel::Unstable;
    update.auto_check = false;
    update.interval_secs = 3600;
    send_peer(*peer, pm::SyncRemoteUpdateConfig{update});
    // These settings were sent last on the same connection, so once they show in the file the
    // frames before them are taken as handled. Only then can the absence of the ignored key and
    // bucket be checked.
    ASSERT_TRUE(wait_until(
        [&] { return read_text(daemon.config_path()).find("updates.example.invalid") != std::string::npos; }, 30s))
        << daemon.stderr_text();
    const std::string after = read_text(daemon.config_path());
    EXPECT_EQ(after.find("another-key"), std::string::npos) << after;
    // The refused key must also leave the adopted one in place, not clear it.
    EXPECT_NE(after.find("cluster-vault-key"), std::string::npos) << after;
    EXPECT_NE(after.find("shared-bucket"), std::string::npos) << after;
    EXPECT_EQ(after.find("older-bucket"), std::string::npos) << after;
    EXPECT_NE(after.find("sync_interval_secs = 60"), std::string::npos) << "a shared interval has a floor of 60 s:\n"
                                                                        << after;
    EXPECT_NE(after.find("unstable"), std::string::npos) << after;
    peer->send_close();
}

}  // namespace
}  // namespace velk::test
