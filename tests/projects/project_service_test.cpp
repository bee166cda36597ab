// Project records through the service: deduplicated creation (also when concurrent), update
// rules, deletion, the last-active window and what the database keeps across a restart.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "daemon/app/module_needs.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/daemon_context.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/db/database.hpp"
#include "daemon/projects/project_replication.hpp"
#include "daemon/projects/project_service.hpp"
#include "replication/cluster_state.hpp"
#include "support/run_awaitable.hpp"
#include "support/test_daemon_state.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace velk::projects {
namespace {

namespace asio = boost::asio;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// Test bodies are plain functions, so each coroutine of the service goes through here and the
// caller gets its result or void.
template <typename T>
T run(asio::awaitable<T> task) {
    return test::run_awaitable(std::move(task));
}

// Each test gets its own directory and database file. The service is built with a standalone link,
// so nothing here is clustered unless a test replaces the service with one on another link.
class ProjectServiceTest : public ::testing::Test {
protected:
    ProjectServiceTest() { reopen(); }
    // Plays a daemon restart: the registry starts out empty, so a project found after this call
    // came from the database through restore(). The old service goes before the fixture's database
    // pointer, and both before the same file is opened again.
    void reopen() {
        service.reset();
        db.reset();
        db = db::Database::open(dir.path() / "data.sqlite3");
        service = std::make_unique<ProjectService>(std::make_shared<ProjectRegistry>(), db, nullptr,
                                                   std::make_shared<StandaloneClusterLink>());
        run(service->restore());
    }
    // Returns the project as the reply carries it, which for a repeated name and directory is the
    // record made earlier. The count is checked with EXPECT because ASSERT needs a function that
    // returns void.
    wire::Project create(const std::string& name, const std::string& dir_text, std::optional<std::string> shell = {}) {
        cm::CreateProject req;
        req.name = name;
        req.working_dir = dir_text;
        req.default_shell = std::move(shell);
        auto replies = run(service->create_project(req));
        EXPECT_EQ(replies.size(), 1u);
        return replies.at(0).get_if<sm::ProjectCreated>()->project;
    }
    // Declared first so that it is destroyed last, after the service and the database that use the
    // file inside it.
    test::TempDir dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<ProjectService> service;
};

TEST_F(ProjectServiceTest, CreationIsDeduplicatedByExactNameAndDirectory) {
    // A shell of nothing but spaces counts as none given.
    auto a = create("app", "/src/app", "   ");
    EXPECT_FALSE(a.default_shell);
    EXPECT_FALSE(a.last_active);
    EXPECT_FALSE(a.node_id);
    EXPECT_EQ(a.created_at, a.updated_at);
    // The second request finds the first record and changes nothing in it: its shell is dropped,
    // not merged in.
    auto again = create("app", "/src/app", std::string(" zsh "));
    EXPECT_EQ(again.id, a.id);
    EXPECT_FALSE(again.default_shell);
    // Directories are compared as text, so a trailing slash is enough to make a separate project.
    EXPECT_NE(create("app", "/src/app/", std::string(" zsh ")).id, a.id);
    // Creation keeps the spaces around a shell that is not blank, whereas an update trims them.
    EXPECT_EQ(create("x", "/x", std::string(" zsh ")).default_shell, std::optional<std::string>(" zsh "));
    auto list = service->list_projects().at(0).get_if<sm::ProjectList>()->projects;
    // Four requests after the first one left three records: "app" in /src/app, "app" in /src/app/
    // and "x"; the repeated request added none.
    EXPECT_EQ(list.size(), 3u);
}

TEST_F(ProjectServiceTest, ConcurrentCreatesGiveOneProject) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes its own element, and no growth can move the
    // elements under them.
    std::vector<Uuid> ids(8);
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { ids[i] = create("same", "/same").id; });
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    EXPECT_EQ(service->list_projects().at(0).get_if<sm::ProjectList>()->projects.size(), 1u);
}

TEST_F(ProjectServiceTest, UpdatesApplyPresentFieldsAndSurviveARestart) {
    auto p = create("app", "/src/app");
    cm::UpdateProject up;
    up.project_id = p.id;
    // An empty text is a present value: the description becomes "" and not absent.
    up.description = "";
    // Trimming covers the no-break space in front as well as the plain space and the tab, leaving
    // "fish".
    up.default_shell = "\u00a0 fish \t";
    // A node id that does not parse is no error: the rest of the update applies and the project
    // has no node.
    up.node_id = "not-a-uuid";
    wire::HashMap<std::string> users;
    // The "*" entry is what answers below, both for a node named "node", which has no entry of its
    // own, and for no node at all.
    users.insert_or_assign("*", "ann");
    up.run_as_users = users;
    auto r = run(service->update_project(up)).at(0);
    auto* updated = r.get_if<sm::ProjectUpdated>();
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->project.description, std::optional<std::string>(""));
    EXPECT_EQ(updated->project.default_shell, std::optional<std::string>("fish"));
    EXPECT_FALSE(updated->project.node_id);
    // The edit leaves the time stamp as it was. An edited record can thus tie with the one it
    // replaces, which the registry accepts, as NewerRecordsWinAndEqualOnesReplace shows.
    EXPECT_EQ(updated->project.updated_at, p.updated_at);
    EXPECT_EQ(updated->project.name, "app");
    EXPECT_EQ(project_run_as_user(updated->project, std::string("node")), std::optional<std::string>("ann"));

    cm::UpdateProject missing;
    missing.project_id = Uuid::new_v4();
    // An unknown id comes back as an Error reply, not as an exception out of the coroutine.
    auto err = run(service->update_project(missing)).at(0);
    ASSERT_TRUE(err.get_if<sm::Error>());
    EXPECT_EQ(err.get_if<sm::Error>()->message, "project " + missing.project_id.to_string() + " not found");

    reopen();
    auto loaded = service->registry()->find(p.id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->default_shell, std::optional<std::string>("fish"));
    EXPECT_EQ(project_run_as_user(*loaded, std::nullopt), std::optional<std::string>("ann"));
}

// A cluster member whose replicated state settled on another edit than the one asked for here
// (a peer's later one, or the peer's removal of the record).
class SettledStateLink final : public ClusterLink {
public:
    // Clustered, but with the same nil id for this node and the leader and with no peers, so the
    // outcome rests on settled() alone.
    bool is_clustered() const override { return true; }
    std::optional<Uuid> own_node_id() const override { return Uuid::nil(); }
    std::optional<Uuid> leader_id() const override { return Uuid::nil(); }
    std::vector<Uuid> connected_peers() const override { return {}; }
    asio::awaitable<std::string> forward_request(Uuid, std::string, std::chrono::milliseconds) override {
        co_return std::string();
    }
    bool keeps_replicated_state() const override { return true; }
    // The state holds `held` for every project asked of it.
    std::optional<wire::StateMutation> settled(const wire::StateMutation& change) const override {
        // Only a ProjectDeleted question gets an answer, whatever its id: the held record as a
        // ProjectUpdated, or the removal itself when nothing is held. Other changes get nullopt.
        const auto* removal = change.get_if<wire::state_mutation::ProjectDeleted>();
        if (!removal) return std::nullopt;
        if (held) return wire::StateMutation(wire::state_mutation::ProjectUpdated{*held});
        return wire::StateMutation(wire::state_mutation::ProjectDeleted{removal->project_id, std::nullopt});
    }
    // Empty means that the state has removed the record. Tests keep their own pointer to the link
    // and change this between calls to the service.
    std::optional<wire::Project> held;
};

TEST_F(ProjectServiceTest, RegistryAndDatabaseTakeWhatTheReplicatedStateSettledOn) {
    auto p = create("app", "/src/app");
    auto link = std::make_shared<SettledStateLink>();
    link->held = p;
    link->held->description = "from the peer";
    // Newer than the stored record by five seconds, so it also wins in the registry, which refuses
    // older ones.
    link->held->updated_at = p.updated_at + std::chrono::seconds(5);
    // The project was created through the standalone service; this one takes over its registry and
    // database and differs only in the link.
    service = std::make_unique<ProjectService>(service->registry(), db, nullptr, link);
    cm::UpdateProject up;
    up.project_id = p.id;
    up.description = "from here";
    auto r = run(service->update_project(up)).at(0);
    ASSERT_TRUE(r.get_if<sm::ProjectUpdated>());
    // The caller is told what was settled on, not the "from here" it asked for.
    EXPECT_EQ(r.get_if<sm::ProjectUpdated>()->project.description, std::optional<std::string>("from the peer"));
    EXPECT_EQ(service->registry()->find(p.id)->description, std::optional<std::string>("from the peer"));
    // This also puts the service back on a standalone link, hence the new one built after the
    // check.
    reopen();
    EXPECT_EQ(service->registry()->find(p.id)->description, std::optional<std::string>("from the peer"));
    service = std::make_unique<ProjectService>(service->registry(), db, nullptr, link);
    // A peer's change as it came does not decide either: the state no longer holds the record.
    link->held.reset();
    auto carried = p;
    // Nine seconds against the five of the record now stored: by time alone this change would win.
    // That the project is gone afterwards shows that the settled removal decides.
    carried.updated_at = p.updated_at + std::chrono::seconds(9);
    run(service->apply_replicated(wire::StateMutation(wire::state_mutation::ProjectUpdated{carried})));
    EXPECT_FALSE(service->registry()->find(p.id));
    reopen();
    EXPECT_FALSE(service->registry()->find(p.id));
}

// Two peers' snapshots applied at once: the first one's apply settled a peer's project into the
// registry while the state held it, and has not stored it yet; the second merge brought its
// removal mark. The second apply must drop it, or this node lists it for good.
TEST_F(ProjectServiceTest, AProjectASnapshotRemovedGoesThoughAnotherApplyHasNotStoredItYet) {
    // Nothing is held, so this link answers each deletion question with the removal.
    auto link = std::make_shared<SettledStateLink>();
    auto shared = std::make_shared<ProjectService>(std::make_shared<ProjectRegistry>(), db, nullptr, link);
    wire::Project p;
    p.id = Uuid::new_v4();
    p.name = "made-and-deleted-on-a-peer";
    p.working_dir = "/src/peer";
    p.created_at = p.updated_at = now_utc();
    // Put straight into the registry, past the service, so that the project is listed while the
    // database has no row for it.
    shared->registry()->apply(wire::StateMutation(wire::state_mutation::ProjectCreated{p}));

    std::shared_ptr<DaemonContext> state = test::test_daemon_state();
    state->database = db;
    ReplicatedRecords records;
    register_project_replication(
        records, [shared] { return shared; }, needs_from(state, project_needs));
    wire::ReplicatedState merged;
    // One nanosecond after the record's last update, which makes the removal the newer of the two.
    merged.removed_projects[p.id] = p.updated_at + std::chrono::nanoseconds(1);
    replication::ClusterState now(Uuid::new_v4());
    // The pointer to the local state has an empty owner and so keeps nothing alive. That holds
    // because run() finishes each apply before the test leaves this scope.
    const SnapshotMerge merge{
        std::make_shared<const wire::ReplicatedState>(merged), {std::shared_ptr<void>(), &now}, true};
    for (const auto& apply : records.snapshots()) run(apply(merge));
    EXPECT_FALSE(shared->registry()->find(p.id));
}

TEST_F(ProjectServiceTest, ASnapshotIsStoredInOneGoAndARowTheDatabaseRefusesKeepsNoOtherOut) {
    const auto existing = create("app", "/src/app");
    std::vector<wire::Project> snapshot;
    for (int i = 0; i < 3; ++i) {
        wire::Project p;
        // The three share a directory but differ in name, so they do not clash with each other.
        p.id = Uuid::new_v4();
        p.name = "peer-" + std::to_string(i);
        p.working_dir = "/src/peer";
        p.created_at = p.updated_at = now_utc();
        snapshot.push_back(p);
    }
    // Another id under the name and directory of a project stored here.
    auto clash = snapshot[0];
    clash.id = Uuid::new_v4();
    clash.name = "app";
    clash.working_dir = "/src/app";
    // The refused record sits between the new ones and one already stored under its own id, so
    // both kinds are tried alongside it in the same call.
    snapshot.push_back(clash);
    snapshot.push_back(existing);
    run(service->apply_replicated_snapshot(snapshot));
    // The checks read what reached the database, not what the registry held after the apply.
    reopen();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(service->registry()->find(snapshot[i].id)) << i;
    EXPECT_TRUE(service->registry()->find(existing.id));
    EXPECT_FALSE(service->registry()->find(clash.id));
}

TEST_F(ProjectServiceTest, DeletionEndsWithProjectDeletedAndRemovesTheRow) {
    auto p = create("app", "/src/app");
    auto replies = run(service->delete_project(p.id));
    // ASSERT, because the next line indexes the first reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].get_if<sm::ProjectDeleted>()->project_id, p.id);
    EXPECT_FALSE(service->registry()->find(p.id));
    // An id that was never stored also gets exactly one reply.
    auto unknown = run(service->delete_project(Uuid::new_v4()));
    EXPECT_EQ(unknown.size(), 1u);
    reopen();
    EXPECT_FALSE(service->registry()->find(p.id));
}

TEST(ProjectRegistryTest, NewerRecordsWinAndEqualOnesReplace) {
    ProjectRegistry registry;
    std::vector<wire::StateMutationKind> seen;
    // The observer hears of accepted changes only, which the count at the end relies on.
    registry.set_observer([&](const wire::StateMutation& m) { seen.push_back(m.kind()); });
    wire::Project p;
    p.id = Uuid::new_v4();
    p.name = "v1";
    p.updated_at = SystemTime(std::chrono::seconds(100));
    EXPECT_TRUE(registry.apply(wire::StateMutation(wire::state_mutation::ProjectCreated{p})));
    auto older = p;
    older.name = "old";
    // 50 is below the stored 100, so the change is refused and the observer is not called.
    older.updated_at = SystemTime(std::chrono::seconds(50));
    EXPECT_FALSE(registry.apply(wire::StateMutation(wire::state_mutation::ProjectUpdated{older})));
    // The copy keeps the stamp of 100: a tie goes to the record that comes later.
    auto equal = p;
    equal.name = "equal";
    EXPECT_TRUE(registry.apply(wire::StateMutation(wire::state_mutation::ProjectUpdated{equal})));
    EXPECT_EQ(registry.find(p.id)->name, "equal");
    EXPECT_TRUE(registry.apply(wire::StateMutation(wire::state_mutation::ProjectDeleted{p.id})));
    EXPECT_FALSE(registry.find(p.id));
    // Creation, the equal update and the deletion; the refused older one is missing.
    EXPECT_EQ(seen.size(), 3u);
}

}  // namespace
}  // namespace velk::projects
