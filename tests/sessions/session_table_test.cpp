// The session table alone: a session is found by its id until it is taken out, one put in under
// an id that is held replaces it, and a change under the write lock puts one in, keeps it, or
// lets it go.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "daemon/sessions/session_table.hpp"

namespace velk::sessions {
namespace {

SessionPtr make_session(const Uuid& id, bool local) {
    SessionState st;
    st.info.id = id;
    st.is_local = local;
    return std::make_shared<Session>(std::move(st), SessionParts{});
}

TEST(SessionTable, EachSessionIsFoundByItsIdUntilTakenOutAndOneItReplacedIsHandedBack) {
    SessionTable table;
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
    EXPECT_EQ(table.find(a), nullptr);
    EXPECT_EQ(table.take(a), nullptr);
    const auto first = make_session(a, true), second = make_session(a, false), other = make_session(b, true);
    EXPECT_EQ(table.insert(a, first), nullptr);
    EXPECT_EQ(table.insert(b, other), nullptr);
    EXPECT_EQ(table.find(a), first);
    EXPECT_EQ(table.insert(a, second), first);
    EXPECT_EQ(table.find(a), second);
    EXPECT_EQ(table.size(), 2u);
    auto ids = table.ids();
    std::sort(ids.begin(), ids.end());
    auto expected = std::vector<Uuid>{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);

    const auto local =
        table.select([](const Session& s) { return s.read([](const SessionState& st) { return st.is_local; }); });
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].first, b);
    EXPECT_EQ(local[0].second, other);

    EXPECT_EQ(table.take(a), second);
    EXPECT_EQ(table.find(a), nullptr);
    EXPECT_EQ(table.take(a), nullptr);
    std::vector<Uuid> seen;
    table.for_each([&](const Uuid& id, const SessionPtr& s) {
        seen.push_back(id);
        EXPECT_EQ(s, other);
    });
    EXPECT_EQ(seen, std::vector<Uuid>{b});
}

TEST(SessionTable, AChangeUnderTheWriteLockPutsOneInKeepsItOrLetsItGo) {
    SessionTable table;
    const Uuid id = Uuid::new_v4();
    // Looked at and left empty: nothing is held.
    EXPECT_FALSE(table.change(id, [](SessionPtr& slot) { return slot != nullptr; }));
    EXPECT_EQ(table.size(), 0u);
    const auto made = make_session(id, false);
    EXPECT_TRUE(table.change(id, [&](SessionPtr& slot) {
        slot = made;
        return true;
    }));
    EXPECT_EQ(table.find(id), made);
    // Handed what is held; left as it is, it stays.
    EXPECT_EQ(table.change(id, [](SessionPtr& slot) { return slot; }), made);
    EXPECT_EQ(table.find(id), made);
    table.change(id, [](SessionPtr& slot) { slot.reset(); });
    EXPECT_EQ(table.find(id), nullptr);
    EXPECT_EQ(table.size(), 0u);
    // A change that throws leaves what it found.
    table.insert(id, made);
    EXPECT_THROW(table.change(id, [](SessionPtr&) -> bool { throw std::runtime_error("no"); }), std::runtime_error);
    EXPECT_EQ(table.find(id), made);
}

}  // namespace
}  // namespace velk::sessions
