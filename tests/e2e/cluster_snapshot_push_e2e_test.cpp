// Two real velkd processes: a member that catches up a peer's snapshot of many projects tells its
// clients each record the snapshot changed, once, and nothing else, and a client with requests
// in flight gets every reply, however much the snapshot brought.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace cluster_snapshot_push {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;
// Projects B holds before it goes away, and those made while it is away: more than a
// connection's writer holds at once, so the snapshot's push would overflow it in one go.
constexpr int kHeld = 1000;
constexpr int kAdded = 4200;
// Made while B's client reads nothing: more than a channel holds for a connection that lags.
constexpr int kMadeLater = 100;

class ClusterSnapshotPushE2e : public SharedClusterTest<ClusterSnapshotPushE2e> {
protected:
    static void SetUpTestSuite() { start_shared(one_way_pair()); }

    std::string dir() { return node(kA).dir->path().string(); }

    // `count` projects made on A through one client, many requests in flight at a time; their ids.
    std::vector<Uuid> make_projects(int count, const std::string& prefix) {
        auto c = connect_typed(kA);
        std::vector<Uuid> ids;
        int sent = 0;
        while (static_cast<int>(ids.size()) < count) {
            while (sent < count && sent - static_cast<int>(ids.size()) < 64) {
                cm::CreateProject m;
                m.name = prefix + std::to_string(sent++);
                m.working_dir = dir();
                c->send(m);
            }
            auto created = c->next<sm::ProjectCreated>({}, 60s);
            if (!created) {
                ADD_FAILURE() << "no project_created after " << ids.size();
                return ids;
            }
            ids.push_back(created->project.id);
        }
        return ids;
    }
};

// B, away while A made thousands of projects, renamed and deleted some it held and made a team,
// catches up A's snapshot while its client has list requests unanswered (the client reads
// nothing until the snapshot is in, so the replies wait in B's writer). The client gets every
// reply, one push of each record the snapshot added or changed and none of the others, and every
// change made while it read nothing.
TEST_F(ClusterSnapshotPushE2e, AClientGetsEveryReplyAndEachChangeOfTheSnapshotOnce) {
    const auto held = make_projects(kHeld, "held-");
    ASSERT_EQ(held.size(), static_cast<std::size_t>(kHeld));
    {
        auto b = connect_typed(kB);
        ASSERT_TRUE(wait_until(
            [&] {
                b->send(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
                auto list = b->next<sm::ProjectList>({}, 60s);
                return list && list->projects.size() == held.size();
            },
            120s))
            << "B never listed the projects made on A";
    }

    ASSERT_TRUE(cluster_->stop(kB));
    const auto added = make_projects(kAdded, "added-");
    ASSERT_EQ(added.size(), static_cast<std::size_t>(kAdded));
    std::set<Uuid> changed(added.begin(), added.end());
    for (int k = 0; k < 3; ++k) {
        const Uuid id = held[static_cast<std::size_t>(k) * 100];
        cm::UpdateProject rename;
        rename.project_id = id;
        rename.name = "renamed-" + std::to_string(k);
        const auto updated = ask<sm::ProjectUpdated>(kA, rename);
        ASSERT_TRUE(updated);
        ASSERT_EQ(updated->project.name, *rename.name);
        changed.insert(id);
    }
    const Uuid removed = held.back();
    ASSERT_TRUE(ask<sm::ProjectDeleted>(kA, cm::DeleteProject{removed}));
    cm::CreateTeam create_team;
    create_team.name = "while-away";
    create_team.headless = true;
    create_team.working_dir = dir();
    const auto made_team = ask<sm::TeamCreated>(kA, create_team);
    ASSERT_TRUE(made_team);
    const Uuid team = made_team->team.id;
    ASSERT_TRUE(cluster_->stop(kA));

    cluster_->start(kB);
    ASSERT_TRUE(cluster_->wait_healthy(kB));
    auto c = connect_typed(kB, "busy");
    c->frames().pause_reading(true);
    constexpr int kLists = 40;  // over 10 MB in all: more than the sockets hold
    for (int k = 0; k < kLists; ++k) c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
    cluster_->start(kA);
    ASSERT_TRUE(cluster_->wait_healthy(kA));
    ASSERT_TRUE(cluster_->wait_linked());
    ASSERT_TRUE(wait_until(
        [&] { return node(kB).process->stderr_text().find("ws: snapshot_rx fired") != std::string::npos; }, 60s))
        << "B never pushed what the snapshot brought";
    // While the client still reads nothing, A makes more: B's connection goes on serving its
    // other channels meanwhile, so none of their pushes is lost to a full channel.
    for (const auto& id : make_projects(kMadeLater, "later-")) changed.insert(id);

    c->frames().pause_reading(false);
    int lists = 0;
    std::map<Uuid, int> pushed;  // id -> project_updated pushes
    int deleted = 0, teams = 0;
    std::size_t changes_seen = 0;
    using Kind = wire::ServerMessage::Kind;
    auto take = [&](const wire::ServerMessage& m) {
        if (m.kind() == Kind::ProjectList) {
            ++lists;
        } else if (const auto* updated = m.get_if<sm::ProjectUpdated>()) {
            const auto& id = updated->project.id;
            if (++pushed[id] == 1 && changed.contains(id)) ++changes_seen;
        } else if (const auto* gone = m.get_if<sm::ProjectDeleted>()) {
            deleted += gone->project_id == removed;
        } else if (const auto* t = m.get_if<sm::TeamUpdated>()) {
            teams += t->team.id == team;
        }
        return m.kind();
    };
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (lists < kLists || changes_seen < changed.size() || deleted == 0 || teams == 0) {
        auto m = c->read(10s);
        ASSERT_TRUE(m && std::chrono::steady_clock::now() < until)
            << lists << " of " << kLists << " project lists, " << changes_seen << " of " << changed.size()
            << " changed projects, " << deleted << " removal, " << teams << " team";
        take(*m);
    }
    // The writer sends in order: what was pushed before the marker's reply has come with it.
    c->send(wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    for (Kind kind = Kind::Unknown; kind != Kind::ClusterConfig;) {
        auto m = c->read(60s);
        ASSERT_TRUE(m);
        kind = take(*m);
    }
    EXPECT_EQ(lists, kLists);
    std::size_t unchanged = 0, repeated = 0;
    for (const auto& [id, n] : pushed) {
        unchanged += changed.contains(id) ? 0 : 1;
        repeated += n > 1 ? 1 : 0;
    }
    EXPECT_EQ(unchanged, 0u) << "projects the snapshot did not change were pushed";
    EXPECT_EQ(repeated, 0u) << "projects pushed more than once";
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(teams, 1);
}

}  // namespace
}  // namespace cluster_snapshot_push
}  // namespace velk::test
