// The unauthenticated-connection budget sheds the oldest connection instead of refusing new ones.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "daemon/net/pre_auth_budget.hpp"

namespace velk::net {
namespace {

auto ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(PreAuthBudget, ShedsTheOldestOfTheSameAddressFirst) {
    auto budget = PreAuthBudget::create({2, 10});
    std::vector<int> shed;
    auto a1 = budget->admit(ip("127.0.0.1"));
    a1->set_shedder([&] { shed.push_back(1); });
    auto b1 = budget->admit(ip("127.0.0.2"));
    b1->set_shedder([&] { shed.push_back(100); });
    auto a2 = budget->admit(ip("127.0.0.1"));
    a2->set_shedder([&] { shed.push_back(2); });
    auto a3 = budget->admit(ip("127.0.0.1"));
    a3->set_shedder([&] { shed.push_back(3); });
    EXPECT_EQ(shed, std::vector<int>{1});
    EXPECT_EQ(budget->count(ip("127.0.0.1")), 2u);
    EXPECT_EQ(budget->count(), 3u);
    a1.reset();  // a shed ticket going away changes nothing
    EXPECT_EQ(budget->count(), 3u);
    // Releasing takes a2 out of the count without running its shedder, so shed_total stays at 1.
    a2->release();  // authenticated
    EXPECT_EQ(budget->count(ip("127.0.0.1")), 1u);
    EXPECT_EQ(budget->shed_total(), 1u);
}

TEST(PreAuthBudget, TotalCapAndDescriptorShortage) {
    // A per-address cap of 0 means no such cap, so only the total of 3 applies: ticket 3 sheds
    // ticket 0 and ticket 4 sheds ticket 1, whatever their addresses.
    auto budget = PreAuthBudget::create({0, 3});
    std::vector<int> shed;
    std::vector<std::unique_ptr<PreAuthBudget::Ticket>> tickets;
    for (int i = 0; i < 5; ++i) {
        tickets.push_back(budget->admit(ip(i % 2 ? "::1" : "127.0.0.1")));
        tickets.back()->set_shedder([&shed, i] { shed.push_back(i); });
    }
    EXPECT_EQ(shed, (std::vector<int>{0, 1}));
    // Sheds one more on demand, with the cap not exceeded: ticket 2 goes, and 3 and 4 remain.
    EXPECT_TRUE(budget->shed_oldest());
    EXPECT_EQ(shed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(budget->count(), 2u);
    tickets.clear();
    // With nothing left to shed, it says so by returning false.
    EXPECT_FALSE(budget->shed_oldest());
}

TEST(PreAuthBudget, ShedBeforeItsShedderIsSetClosesOnceSet) {
    auto budget = PreAuthBudget::create({1, 10});
    auto first = budget->admit(ip("127.0.0.1"));
    auto second = budget->admit(ip("127.0.0.1"));  // sheds `first`, which has no shedder yet
    int closed = 0;
    // The ticket remembers that it was shed, so the callback runs as soon as it is set.
    first->set_shedder([&] { ++closed; });
    EXPECT_EQ(closed, 1);
    second->set_shedder([&] { ++closed; });
    EXPECT_EQ(closed, 1);
}

TEST(PreAuthBudget, TicketsOutliveTheBudget) {
    auto budget = PreAuthBudget::create();
    auto t = budget->admit(ip("127.0.0.1"));
    budget.reset();
    // Neither call may depend on the budget, which its owner has already let go.
    t->set_shedder([] {});
    t->release();
}

}  // namespace
}  // namespace velk::net
