// Two real velkd processes, one of which has its wall clock set back an hour (through the test's
// clock shim, preloaded) after records were made through it: what a client renames through it
// then is a later change than the copy it renamed, and ends so on both nodes, though its time
// says otherwise.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Reply = wire::ServerMessage::Kind;
using Request = wire::ClientMessage::Kind;

// The name a listing gives record `id`: a project's or team's name, a chat's title ("" when it
// lists none such).
std::string name_in(const wire::ServerMessage& list, const Uuid& id) {
    if (const auto* projects = list.get_if<sm::ProjectList>()) {
        for (const auto& p : projects->projects)
            if (p.id == id) return p.name;
    } else if (const auto* teams = list.get_if<sm::TeamList>()) {
        for (const auto& t : teams->teams)
            if (t.id == id) return t.name;
    } else if (const auto* chats = list.get_if<sm::ChatList>()) {
        for (const auto& c : chats->chats)
            if (c.id == id) return c.title;
    }
    return "";
}

// The id of the record a creation's reply carries.
Uuid created_id(const wire::ServerMessage& created) {
    if (const auto* p = created.get_if<sm::ProjectCreated>()) return p->project.id;
    if (const auto* t = created.get_if<sm::TeamCreated>()) return t->team.id;
    if (const auto* c = created.get_if<sm::ChatCreated>()) return c->chat.id;
    return Uuid::nil();
}

class ClusterClockE2e : public ::testing::Test {
protected:
    ClusterClockE2e()
        : cluster_([] {
              TestCluster::Options o;
              o.nodes = 2;
              o.binary = VELKD_TESTING_BINARY;
              return o;
          }()) {}

    void SetUp() override {
        set_clock(0s);
        cluster_.start(1, shimmed());
        cluster_.start(0);
        ASSERT_TRUE(cluster_.wait_healthy(0) && cluster_.wait_healthy(1));
        ASSERT_TRUE(cluster_.wait_linked());
    }

    std::filesystem::path clock_file() { return cluster_.node(1).dir->path() / "clock"; }
    // Node 1's environment: the shim, and removal marks saved only by the deletions that leave
    // them (as if it were always killed right after one).
    std::map<std::string, std::string> shimmed() {
        return {{"LD_PRELOAD", VELK_CLOCK_SHIM},
                {"VELK_TEST_CLOCK_FILE", clock_file().string()},
                {"VELKD_TEST_HOLD_REMOVAL_MARK_SAVES", "1"}};
    }
    // Node 1's clock runs `offset` from the machine's from now on.
    void set_clock(std::chrono::seconds offset) { set_clock_offset(clock_file(), offset); }

    // The name node i lists for record `id` in its reply (of kind `reply`) to `list`, or "".
    std::string named(int i, Request list, Reply reply, const Uuid& id) {
        auto c = cluster_.typed_client(i);
        c->send(wire::ClientMessage(list));
        auto listed = c->next(reply, {}, 20s);
        return listed ? name_in(*listed, id) : "";
    }

    TestCluster cluster_;
};

TEST_F(ClusterClockE2e, ARenameAfterTheClockWasSetBackWinsEverywhere) {
    auto b = cluster_.typed_client(1);
    struct Kind {
        wire::ClientMessage create;
        Reply created;
        Request list;
        Reply list_reply;
        std::function<wire::ClientMessage(const Uuid& id)> rename;
        Reply renamed;
    };
    cm::CreateProject project;
    project.name = "before";
    project.working_dir = "/tmp";
    cm::CreateTeam team;
    team.name = "before";
    team.working_dir = "/tmp";
    team.headless = true;
    cm::CreateChat chat;
    chat.title = "before";
    chat.provider = wire::AgentProvider::Claude;
    chat.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
    chat.workspace_dir = (cluster_.node(1).dir->path() / "chat").string();
    const std::vector<Kind> kinds{
        {project, Reply::ProjectCreated, Request::ListProjects, Reply::ProjectList,
         [](const Uuid& id) {
             cm::UpdateProject m;
             m.project_id = id;
             m.name = "after";
             return wire::ClientMessage(m);
         },
         Reply::ProjectUpdated},
        {team, Reply::TeamCreated, Request::ListTeams, Reply::TeamList,
         [](const Uuid& id) {
             cm::UpdateTeam m;
             m.team_id = id;
             m.name = "after";
             return wire::ClientMessage(m);
         },
         Reply::TeamUpdated},
        {chat, Reply::ChatCreated, Request::ListChats, Reply::ChatList,
         [](const Uuid& id) {
             return wire::ClientMessage(cm::RenameChat{id, "after"});
         },
         Reply::ChatUpdated},
    };
    std::vector<Uuid> ids;
    for (const auto& k : kinds) {
        b->send(k.create);
        auto created = b->next(k.created, {}, 30s);
        ASSERT_TRUE(created) << wire::serialize_client_message(k.create);
        ids.push_back(created_id(*created));
        ASSERT_TRUE(wait_until([&] { return named(0, k.list, k.list_reply, ids.back()) == "before"; }, 30s))
            << wire::serialize_client_message(k.create);
    }
    set_clock(-3600s);
    for (std::size_t n = 0; n < kinds.size(); ++n) {
        const auto& k = kinds[n];
        const Uuid& id = ids[n];
        b->send(k.rename(id));
        ASSERT_TRUE(b->next(k.renamed, {}, 30s)) << wire::serialize_client_message(k.rename(id));
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(wait_until([&] { return named(i, k.list, k.list_reply, id) == "after"; }, 30s))
                << wire::serialize_client_message(k.create) << " on node " << i << ": "
                << named(i, k.list, k.list_reply, id);
    }
}

TEST_F(ClusterClockE2e, ATeamRemovedThroughANodeWhoseClockIsBehindStaysRemovedAfterARestart) {
    auto b = cluster_.typed_client(1);
    cm::CreateTeam create;
    create.name = "before";
    create.working_dir = "/tmp";
    create.headless = true;
    b->send(create);
    auto created = b->next<sm::TeamCreated>({}, 30s);
    ASSERT_TRUE(created);
    const Uuid id = created->team.id;
    const auto team_named = [&](int i) { return named(i, Request::ListTeams, Reply::TeamList, id); };
    ASSERT_TRUE(wait_until([&] { return team_named(0) == "before"; }, 30s));
    set_clock(-3600s);
    cm::UpdateTeam rename;
    rename.team_id = id;
    rename.name = "after";
    b->send(rename);
    ASSERT_TRUE(b->next<sm::TeamUpdated>({}, 30s));
    ASSERT_TRUE(wait_until([&] { return team_named(0) == "after"; }, 30s));
    // Node 0 goes before it hears of the removal, and node 1 right after it.
    cluster_.process(0).signal(SIGKILL);
    ASSERT_TRUE(cluster_.process(0).wait_exit());
    b->send(cm::DeleteTeam{id});
    ASSERT_TRUE(b->next<sm::TeamDeleted>({}, 30s));
    cluster_.process(1).signal(SIGKILL);
    ASSERT_TRUE(cluster_.process(1).wait_exit());
    cluster_.start(1, shimmed());
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0) && cluster_.wait_healthy(1));
    ASSERT_TRUE(cluster_.wait_linked());
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(wait_until([&] { return team_named(i).empty(); }, 30s))
            << "node " << i << " lists " << team_named(i);
}

}  // namespace
}  // namespace velk::test
