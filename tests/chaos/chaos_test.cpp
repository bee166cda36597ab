// The chaos run of bench/chaos.cpp, short: 5 real daemons (each in a network namespace of its own
// where the suite may make them, else on 127.0.0.x with the faults that need no namespace), every
// kind of record written on every node, two minutes of seeded faults, and every invariant checked
// after each heal. Its verdict is what the nodes hold and that they heal at all; how fast a heal
// is agreed on is the benchmark's to report, a shared host's load showing in it as much as the
// daemons. VELK_CHAOS_SEED and VELK_CHAOS_SECS replay or lengthen it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chaos_run.hpp"
#include "support/velkd_process.hpp"

namespace {

std::uint64_t from_env(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::stoull(v) : fallback;
}

TEST(ChaosRun, FaultsOnEveryNodeLoseNothingAndEveryHealIsAgreedOn) {
    chaos::Options o;
    o.seed = from_env("VELK_CHAOS_SEED", 63);
    o.duration = std::chrono::seconds(from_env("VELK_CHAOS_SECS", 120));
    o.min_faults = 20;
    o.agree_goal.reset();
    // Heals agree within seconds even on a loaded host; minutes are a cluster that stays apart.
    o.patience = std::chrono::minutes(3);
    o.binary = VELKD_BINARY;
    o.clock_shim = VELK_CLOCK_SHIM;
    o.log_level = "info";
    const auto report = chaos::Run(o).go();
    const int status = chaos::print_report(report, o.say);
    EXPECT_EQ(status, 0) << "replay with VELK_CHAOS_SEED=" << report.seed;
    EXPECT_GE(report.faults(), 20u);
    EXPECT_GT(report.writes.acked, 500);
}

}  // namespace
