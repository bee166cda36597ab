// A headless team without a project in a three-node cluster: it runs on the node it was made on,
// where its folder is, whichever node it was made through and whichever node asks, in every
// shape the cluster's links take; once it has a worker, the worker's node serves it.
#include <fstream>
#include <sstream>

#include <algorithm>

#include "e2e/cluster_steps.hpp"
#include "e2e/stand_in_cluster.hpp"
#include "e2e/teams_fixture.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"

namespace velk::test::teams {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

constexpr int kA = 0, kB = 1, kC = 2;
const char* const kNames[] = {"A", "B", "C"};

// Who dials whom at first (the members then introduce each other, so every shape ends linked
// every way).
enum class Links { all_dial, a_and_c_dial_seed_b, only_b_dials };

struct Shape {
    const char* name;
    Links links;
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

std::string shape_name(const ::testing::TestParamInfo<Shape>& info) { return info.param.name; }

class TeamNodeE2e : public ::testing::TestWithParam<Shape> {
protected:
    TeamNodeE2e() : cluster_(options()) {}
    TestCluster::Options options() {
        TestCluster::Options o = stand_in_cluster(tools_.path(), 3, "team-node-shared-secret");
        switch (GetParam().links) {
            case Links::all_dial: break;
            case Links::a_and_c_dial_seed_b: o.peers_of = {{kB}, {}, {kB}}; break;
            case Links::only_b_dials: o.peers_of = {{}, {kA, kC}, {}}; break;
        }
        return o;
    }
    void SetUp() override {
        repo_ = cluster_.node(kB).dir->path() / "repo";
        fs::create_directories(repo_);
        init_repo(repo_);
        commit_file(repo_, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
        // Each node's stand-in agent logs the sessions it was started for.
        for (int i : {kB, kA, kC}) cluster_.start(i, standin_env(i));
        for (int i : {kA, kB, kC}) ASSERT_TRUE(cluster_.wait_healthy(i));
        ASSERT_TRUE(cluster_.wait_linked());
    }
    std::map<std::string, std::string> standin_env(int i) {
        return {{"STANDIN_LOG", (cluster_.node(i).dir->path() / "standin.log").string()}};
    }
    std::unique_ptr<TypedClient> connect(int i) { return cluster_.typed_client(i); }

    bool team_listed(int i, const Uuid& id) {
        auto list = ask_node<sm::TeamList>(cluster_, i, request(wire::ClientMessage::Kind::ListTeams), 90s);
        return list &&
               std::any_of(list->teams.begin(), list->teams.end(), [&](const wire::Team& t) { return t.id == id; });
    }
    // Whether node i's stand-in agent was started for this session.
    bool started_on(int i, const Uuid& session) {
        std::ifstream in(cluster_.node(i).dir->path() / "standin.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"session\": \"" + session.to_string() + "\"") != std::string::npos;
    }
    // The node whose stand-in agent runs the session, once one does.
    std::optional<int> runs_on(const Uuid& session) {
        std::optional<int> found;
        wait_until(
            [&] {
                for (int i : {kA, kB, kC})
                    if (started_on(i, session)) found = i;
                return found.has_value();
            },
            60s);
        return found;
    }
    // The node node i lists the session as running on.
    std::optional<Uuid> listed_node(int i, const Uuid& session) {
        auto list = ask_node<sm::SessionList>(cluster_, i, request(wire::ClientMessage::Kind::ListSessions), 90s);
        if (!list) return std::nullopt;
        for (const auto& s : list->sessions)
            if (s.id == session) return s.node_id;
        return std::nullopt;
    }

    // A worker assigned through node i, which must run on B (under B's daemon, listed as B's by
    // every node) and nowhere else.
    void expect_worker_on_b(const Uuid& team, int through, const std::string& what) {
        auto c = connect(through);
        const auto assigned = reply_to<sm::WorkerAssigned>(*c, assignment(team, what), 90s);
        ASSERT_TRUE(assigned.worker_session_id) << what;
        const Uuid worker = *assigned.worker_session_id;
        const auto node = runs_on(worker);
        ASSERT_TRUE(node) << what << ": no stand-in agent started for the worker";
        EXPECT_EQ(*node, kB) << what << ": the worker runs under " << kNames[*node] << "'s daemon";
        for (int i : {kA, kC}) EXPECT_FALSE(started_on(i, worker)) << what << " also started on " << kNames[i];
        for (int i : {kA, kB, kC})
            EXPECT_TRUE(wait_until([&] { return listed_node(i, worker) == cluster_.node(kB).id; }, 60s))
                << what << ": " << kNames[i] << " does not list the worker as B's";
    }

    TempDir tools_;  // before the cluster, whose options name its stand-in agent
    TestCluster cluster_;
    fs::path repo_;
};

// Made on B directly, through A and through C (which pass it on to B), then first asked through
// each node: the first worker runs on B; later ones, asked through another node, follow it.
TEST_P(TeamNodeE2e, AHeadlessTeamRunsOnItsNodeAskedThroughAnyNode) {
    struct Made {
        const char* how;
        int through;
        bool names_b;
    };
    const Made made[] = {{"made on B", kB, false}, {"made through A", kA, true}, {"made through C", kC, true}};
    for (const auto& m : made) {
        for (int first : {kA, kB, kC}) {
            const std::string what = std::string(m.how) + ", first asked through " + kNames[first];
            cm::CreateTeam create;
            create.name = what;
            create.working_dir = repo_.string();
            create.headless = true;
            if (m.names_b) create.node_id = cluster_.node(kB).id;
            auto maker = connect(m.through);
            const Uuid team = reply_to<sm::TeamCreated>(*maker, create, 90s).team.id;
            ASSERT_FALSE(team.is_nil()) << what;
            for (int i : {kA, kB, kC})
                ASSERT_TRUE(wait_until([&] { return team_listed(i, team); }, 60s)) << what << ": not on " << kNames[i];

            expect_worker_on_b(team, first, what + ": first worker");
            const int later = (first + 1) % 3;
            expect_worker_on_b(team, later, what + ": later worker through " + kNames[later]);
            reply_to<sm::TeamDeleted>(*maker, cm::DeleteTeam{team}, 90s);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Links, TeamNodeE2e,
                         ::testing::Values(Shape{"AllDial", Links::all_dial},
                                           Shape{"AAndCDialSeedB", Links::a_and_c_dial_seed_b},
                                           Shape{"OnlyBDials", Links::only_b_dials}),
                         shape_name);

}  // namespace
}  // namespace velk::test::teams
