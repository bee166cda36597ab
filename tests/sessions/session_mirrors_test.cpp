// The copies of other nodes' sessions: a new copy is news, the same record again or one that
// differs only in its followers and time of last use is not (but is taken), a record naming this
// node makes no copy, and a copy keeps the history it is sent unless its session runs here. A
// copy is dropped, a session alive here refused, an unknown id not present. The sessions listed
// here are announced again when the replicated state lost them or gives them to another node,
// and a refused removal is answered at once and then by the follow-up passes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/sessions/session_mirrors.hpp"
#include "support/run_awaitable.hpp"

namespace velk::sessions {
namespace {

using test::run_awaitable;

// The replicated state as far as the copies ask it: an owner per session.
struct StateLink : ClusterLink, public ClusterSessions {
    Uuid own = Uuid::new_v4();
    std::map<Uuid, SessionOwner> owners;
    Uuid node_id() const override { return own; }
    boost::asio::awaitable<SessionOwner> state_session_owner(Uuid id) override {
        const auto it = owners.find(id);
        co_return it == owners.end() ? SessionOwner{} : it->second;
    }
};

struct Mirrors : ::testing::Test {
    SessionTable table;
    SessionLookups lookups{table};
    std::shared_ptr<StateLink> link = std::make_shared<StateLink>();
    bool linked = true;
    std::vector<Uuid> dropped;
    std::vector<wire::StateMutation> sent;
    int follow_ups = 0;
    SessionMirrors mirrors{table,
                           lookups,
                           {[this]() -> std::shared_ptr<ClusterLink> { return linked ? link : nullptr; },
                            [this](const Uuid& id) { dropped.push_back(id); },
                            [this](wire::StateMutation m) -> boost::asio::awaitable<void> {
                                sent.push_back(std::move(m));
                                co_return;
                            },
                            [this] { ++follow_ups; }}};

    static wire::SessionSnapshot snapshot(const Uuid& id, const Uuid& node, std::vector<std::string> history = {}) {
        wire::SessionSnapshot s;
        s.info.id = id;
        s.info.mode = wire::SessionMode::Sdk;
        s.info.working_dir = "/w";
        s.node_id = node;
        s.output_history = std::move(history);
        return s;
    }
    bool apply(wire::SessionSnapshot s) { return run_awaitable(mirrors.apply_replicated(std::move(s))); }

    // A structured session this node runs (live here, listed).
    Uuid own_session() {
        SessionState st;
        st.info.id = Uuid::new_v4();
        st.info.mode = wire::SessionMode::Sdk;
        st.startable = true;
        st.history_lines = {"own line"};
        const Uuid id = st.info.id;
        table.insert(id, std::make_shared<Session>(std::move(st), SessionParts{}));
        return id;
    }
    std::vector<Uuid> updated_ids() const {
        std::vector<Uuid> out;
        for (const auto& m : sent)
            if (const auto* u = m.get_if<wire::state_mutation::SessionUpdated>()) out.push_back(u->session.info.id);
        return out;
    }
};

TEST_F(Mirrors, ACopyIsNewsOnlyWhenWhatClientsAreToldOfItChanged) {
    const Uuid id = Uuid::new_v4(), other_node = Uuid::new_v4();
    auto s = snapshot(id, other_node, {"a"});
    s.info.claimed_by = "phone";
    EXPECT_TRUE(apply(s));
    auto copy = table.find(id);
    ASSERT_TRUE(copy);
    copy->read([](const SessionState& st) {
        EXPECT_FALSE(st.is_local);
        EXPECT_EQ(st.claimed_by_name, "phone");
        EXPECT_EQ(st.history_lines, std::vector<std::string>{"a"});
    });
    EXPECT_FALSE(apply(s));

    auto followed = s;
    followed.info.attached_clients = 3;
    followed.info.last_active = s.info.last_active + std::chrono::seconds(9);
    followed.output_history = {"a", "b"};
    EXPECT_FALSE(apply(followed));
    EXPECT_EQ(copy->info().attached_clients, 3u);
    copy->read([](const SessionState& st) { EXPECT_EQ(st.history_lines.size(), 2u); });

    auto renamed = followed;
    renamed.info.name = "renamed";
    EXPECT_TRUE(apply(renamed));
    EXPECT_EQ(copy->info().name, "renamed");
}

TEST_F(Mirrors, ARecordNamingThisNodeMakesNoCopyAndOneRunningHereKeepsItsOwnHistory) {
    const Uuid ghost = Uuid::new_v4();
    EXPECT_FALSE(apply(snapshot(ghost, link->own)));
    EXPECT_FALSE(table.find(ghost));

    const Uuid own = own_session();
    table.find(own)->change([](SessionState& st) { st.agent_backend = true; });
    apply(snapshot(own, link->own, {"replicated line"}));
    table.find(own)->read([](const SessionState& st) {
        EXPECT_EQ(st.history_lines, std::vector<std::string>{"own line"});
        EXPECT_TRUE(st.is_local);
    });
}

TEST_F(Mirrors, ACopyIsDroppedButASessionAliveHereIsNot) {
    const Uuid copy = Uuid::new_v4(), own = own_session();
    apply(snapshot(copy, Uuid::new_v4()));
    using Drop = SessionMirrors::Drop;
    EXPECT_EQ(mirrors.drop_replicated_session_mirror(own), Drop::refused);
    EXPECT_TRUE(table.find(own));
    EXPECT_EQ(mirrors.drop_replicated_session_mirror(copy), Drop::dropped);
    EXPECT_FALSE(table.find(copy));
    EXPECT_EQ(mirrors.drop_replicated_session_mirror(copy), Drop::not_present);
    EXPECT_EQ(dropped, std::vector<Uuid>{copy});
}

TEST_F(Mirrors, TheSessionsTheStateLostOrGivesElsewhereAreAnnouncedAgain) {
    const Uuid kept = own_session(), lost = own_session(), given = own_session();
    apply(snapshot(Uuid::new_v4(), Uuid::new_v4()));  // a copy: never announced from here
    link->owners[kept] = {SessionOwner::Kind::node, link->own};
    link->owners[given] = {SessionOwner::Kind::node, Uuid::new_v4()};
    linked = false;
    run_awaitable(mirrors.reassert_owned_sessions());
    EXPECT_TRUE(sent.empty());
    linked = true;
    run_awaitable(mirrors.reassert_owned_sessions());
    auto ids = updated_ids();
    std::sort(ids.begin(), ids.end());
    auto expected = std::vector<Uuid>{lost, given};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}

TEST_F(Mirrors, ARefusedRemovalIsAnsweredAtOnceThenFollowedUp) {
    run_awaitable(mirrors.reassert_after_refused_removal(Uuid::new_v4()));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(follow_ups, 0);
    const Uuid own = own_session();
    run_awaitable(mirrors.reassert_after_refused_removal(own));
    EXPECT_EQ(updated_ids(), std::vector<Uuid>{own});
    EXPECT_EQ(follow_ups, 1);
}

}  // namespace
}  // namespace velk::sessions
