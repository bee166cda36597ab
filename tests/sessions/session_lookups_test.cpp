// What the table answers of each kind of session it holds: which are listed to clients (whose
// program runs, or a structured agent's of this node), which run here, which are this node's,
// which ended here, which count as live; the three listings agree, and an unknown id is not
// found by any question.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_table.hpp"

namespace velk::sessions {
namespace {

// One row of the table test: the state a session is built from, then the answers expected for it.
// The name in what is printed when a check on that row fails.
struct Kind {
    std::string what;
    bool local;
    wire::SessionMode mode;
    bool exited;
    bool agent_backend;
    // The answers.
    bool listed, live_here, ended_here, counted_live;
};

// Builds the session from the state half of a row and ignores the answers. SessionParts is empty,
// so the lookups can judge by the state alone; startable is set for every row and therefore
// explains no difference between them.
SessionPtr make(const Uuid& id, const Kind& k) {
    SessionState st;
    st.info.id = id;
    st.info.mode = k.mode;
    st.is_local = k.local;
    st.startable = true;
    st.agent_backend = k.agent_backend;
    // A default time point is still a value: the session counts as ended because exited_at is set,
    // whatever time it holds.
    if (k.exited) st.exited_at = SteadyTime{};
    return std::make_shared<Session>(std::move(st), SessionParts{});
}

TEST(SessionLookups, EachKindOfSessionIsAnsweredByItsRule) {
    using M = wire::SessionMode;
    // In these rows a session is live here when it is local, structured and not ended, and the
    // listed ones are the same. Ended here takes a local terminal that exited; a structured
    // session that ended does not qualify. The live count asks only whether exited_at is unset, so
    // copies and a terminal not yet started count too: 5 of the 8 rows, while 2 are listed.
    const std::vector<Kind> kinds{
        // what                          local  mode       exited agent  listed live   ended  live-count
        {"own structured session", true, M::Sdk, false, false, true, true, false, true},
        {"own structured, ended", true, M::Sdk, true, false, false, false, false, false},
        {"own structured, agent runs", true, M::Sdk, false, true, true, true, false, true},
        {"own terminal, program ended", true, M::Pty, true, false, false, false, true, false},
        {"own terminal, not started", true, M::Pty, false, false, false, false, false, true},
        {"own adopted process", true, M::Adopted, false, false, false, false, false, true},
        {"copy of a structured session", false, M::Sdk, false, false, false, false, false, true},
        {"copy of an ended terminal", false, M::Pty, true, false, false, false, false, false},
    };
    SessionTable table;
    // Made before the table is filled: the lookups must read the table at each question and not
    // keep what it held at the start.
    const SessionLookups lookups(table);
    std::vector<Uuid> ids, listed;
    for (const auto& k : kinds) {
        ids.push_back(Uuid::new_v4());
        table.insert(ids.back(), make(ids.back(), k));
        if (k.listed) listed.push_back(ids.back());
    }
    std::size_t live = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const auto& k = kinds[i];
        EXPECT_EQ(lookups.is_local_live_session(ids[i]), k.live_here) << k.what;
        EXPECT_EQ(lookups.is_own_session(ids[i]), k.local) << k.what;
        EXPECT_EQ(lookups.ended_here(ids[i]), k.ended_here) << k.what;
        EXPECT_EQ(lookups.get_session(ids[i])->info().id, ids[i]) << k.what;
        // The bool adds 0 or 1.
        live += k.counted_live;
    }
    EXPECT_EQ(lookups.session_count(), kinds.size());
    EXPECT_EQ(lookups.live_session_count(), live);

    // Ids are random and the listings promise no order here, so both sides are sorted before
    // comparing. An id listed twice would still fail, as the vectors would differ in length.
    auto sorted = [](std::vector<Uuid> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(lookups.list()), sorted(listed));
    std::vector<Uuid> from_records, from_sessions;
    for (const auto& info : lookups.list_records()) from_records.push_back(info.id);
    for (const auto& [id, s] : lookups.listed_sessions()) {
        EXPECT_EQ(s->info().id, id);
        from_sessions.push_back(id);
    }
    EXPECT_EQ(sorted(from_records), sorted(listed));
    EXPECT_EQ(sorted(from_sessions), sorted(listed));
}

TEST(SessionLookups, AnAgentStartedAfterAnOutputOnlyOnceOneHasStartedThere) {
    SessionTable table;
    const SessionLookups lookups(table);
    const Uuid id = Uuid::new_v4();
    // The last four values are the answers, which make does not read; they only complete the row.
    table.insert(id, make(id, {"", true, wire::SessionMode::Sdk, false, false, true, true, false, true}));
    EXPECT_FALSE(lookups.agent_started_after(id, 0));  // no agent process yet
    table.find(id)->change([](SessionState& st) {
        // Both fields are set together, as they would be for a first agent process: the generation
        // says that one has started, the sequence number says where in the output.
        st.sdk_generation = 1;
        st.agent_started_seq = 7;
    });
    // The bound is inclusive: a start at 7 counts as after output 7 and after 3, but not after 8.
    EXPECT_TRUE(lookups.agent_started_after(id, 7));
    EXPECT_TRUE(lookups.agent_started_after(id, 3));
    EXPECT_FALSE(lookups.agent_started_after(id, 8));
    // An unknown id gives a plain false here, not an exception.
    EXPECT_FALSE(lookups.agent_started_after(Uuid::new_v4(), 0));
}

TEST(SessionLookups, AnUnknownIdIsFoundByNoQuestion) {
    SessionTable table;
    const SessionLookups lookups(table);
    const Uuid id = Uuid::new_v4();
    // Caught by hand because the message is checked too; FAIL ends the test if nothing is thrown.
    try {
        lookups.get_session(id);
        FAIL();
    } catch (const SessionNotFound& e) {
        EXPECT_EQ(e.message(), "session " + id.to_string() + " not found");
    }
    // Asking for the session or its output ring throws on an unknown id; the questions below
    // answer false or no text instead.
    EXPECT_THROW(lookups.output_ring_since(id, 0), SessionNotFound);
    EXPECT_FALSE(lookups.is_local_live_session(id));
    EXPECT_FALSE(lookups.is_own_session(id));
    EXPECT_FALSE(lookups.ended_here(id));
    EXPECT_FALSE(lookups.output_text(id, 100));
    EXPECT_TRUE(lookups.list().empty());
    EXPECT_EQ(lookups.live_session_count(), 0u);
}

}  // namespace
}  // namespace velk::sessions
