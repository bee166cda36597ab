// The chaos run's link shapes (bench/chaos_shapes.hpp), short: in every shape the links of two or
// three real daemons take, requests through a cut or a freeze, a move with its target frozen or
// killed at one of its steps, and both kinds of team asked through every node; across the shapes
// every case comes at least once. Every violation is named.
#include <gtest/gtest.h>

#include "chaos_shapes.hpp"

namespace {

TEST(ChaosShapes, EveryLinkShapeKeepsItsRequestsMovesAndTeams) {
    chaos::ShapeOptions o;
    o.short_run = true;
    o.requests = 300;
    o.settle = std::chrono::seconds(5);
    const auto report = chaos::run_shapes(o);
    EXPECT_EQ(chaos::print_shapes(report, o.say), 0);
    std::set<std::string> shapes;
    for (const auto& t : report.tallies) shapes.insert(t.shape);
    EXPECT_EQ(shapes.size(), chaos::kLinkShapes.size());
}

}  // namespace
