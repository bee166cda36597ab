// The host sample ring, its summary, and how raw readings become a sample.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "daemon/metrics/host_metrics.hpp"
#include "daemon/metrics/host_metrics_collector.hpp"
#include "daemon/metrics/host_sampler.hpp"
#include "support/test_support.hpp"

namespace velk::metrics {
namespace {

wire::NodeMetricsSample sample(float cpu, std::uint64_t mem_used, std::uint64_t mem_total, double rx = 0) {
    wire::NodeMetricsSample s;
    s.cpu_pct = cpu;
    s.mem_used = mem_used;
    s.mem_total = mem_total;
    s.net_rx_bps = rx;
    return s;
}

TEST(HostMetricsRing, EmptyThenOneSample) {
    HostMetrics ring;
    EXPECT_FALSE(ring.latest());
    EXPECT_TRUE(ring.history().empty());
    auto s = sample(42.5f, 25, 100, 1000);
    s.swap_used = 1;
    s.swap_total = 4;
    ring.append(s);
    auto sum = ring.latest();
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->sample_count, 1u);
    EXPECT_EQ(sum->current.cpu_pct, s.cpu_pct);
    EXPECT_EQ(sum->current.mem_used, s.mem_used);
    EXPECT_FLOAT_EQ(sum->avg_cpu_pct, 42.5f);
    EXPECT_FLOAT_EQ(sum->avg_mem_pct, 25.0f);
    EXPECT_FLOAT_EQ(sum->avg_swap_pct, 25.0f);
    EXPECT_DOUBLE_EQ(sum->avg_net_rx_bps, 1000.0);
}

TEST(HostMetricsRing, KeepsTheNewest360OldestFirst) {
    HostMetrics ring;
    for (int i = 0; i < 361; ++i) ring.append(sample(static_cast<float>(i), 0, 0));
    auto h = ring.history();
    ASSERT_EQ(h.size(), kHostMetricsCapacity);
    EXPECT_EQ(h.front().cpu_pct, 1.0f);  // the second sample ever taken
    EXPECT_EQ(h.back().cpu_pct, 360.0f);
    for (int i = 361; i < 1000; ++i) ring.append(sample(static_cast<float>(i), 0, 0));
    h = ring.history();
    EXPECT_EQ(h.front().cpu_pct, 640.0f);
    EXPECT_EQ(h.back().cpu_pct, 999.0f);
    EXPECT_EQ(ring.latest()->current.cpu_pct, 999.0f);
}

TEST(HostMetricsRing, SampleWithoutMemoryCountsAsZeroPercent) {
    auto sum = summarize_metrics_ring({sample(10, 50, 100), sample(30, 5, 0)});
    EXPECT_EQ(sum.sample_count, 2u);
    EXPECT_FLOAT_EQ(sum.avg_mem_pct, 25.0f);
    EXPECT_FLOAT_EQ(sum.avg_swap_pct, 0.0f);
    EXPECT_FLOAT_EQ(sum.avg_cpu_pct, 20.0f);
}

TEST(HostSampler, DisksWorthCounting) {
    using platform::DiskSpace;
    auto totals = count_disks({
        {"/dev/sda1", "ext4", 1000, 400},
        {"/dev/sda1", "ext4", 1000, 400},  // bind mount of the same device
        {"tmp", "TMPFS", 500, 100},        // listed type in other letter case
        {"overlay", "overlay", 800, 100},
        {"/dev/sdb", "xfs", 0, 0},   // empty
        {"/dev/sdc", "", 300, 500},  // unknown type counts; more free than size adds nothing used
        {"fuse", "fuse.gvfsd-fuse", 10, 1},
    });
    EXPECT_EQ(totals.total, 1300u);
    EXPECT_EQ(totals.used, 600u);
}

TEST(HostSampler, InterfaceRatesOverTheNominalPeriod) {
    InterfaceRates rates;
    auto first = rates.update({{"eth0", 1000, 2000}});
    EXPECT_EQ(first.rx_bps, 0.0);  // nothing to compare with yet
    auto r = rates.update({{"eth0", 6000, 2500}, {"wlan0", 100, 100}});
    EXPECT_DOUBLE_EQ(r.rx_bps, 500.0);  // new interfaces add nothing until their second reading
    EXPECT_DOUBLE_EQ(r.tx_bps, 50.0);
    r = rates.update({{"eth0", 10, 3500}, {"wlan0", 200, 100}});
    EXPECT_DOUBLE_EQ(r.rx_bps, 10.0);  // eth0's counter was reset: 0 from it
    EXPECT_DOUBLE_EQ(r.tx_bps, 100.0);
}

TEST(HostSampler, SampleOfThisMachine) {
    HostSampler sampler;
    auto s = sampler.sample();
    EXPECT_GT(s.mem_total, 0u);
    EXPECT_LE(s.mem_used, s.mem_total);
    EXPECT_GE(s.cpu_pct, 0.0f);
    EXPECT_LE(s.cpu_pct, 100.0f);
    EXPECT_GE(s.logical_cpu_count, 1u);
    EXPECT_FALSE(s.load_one || s.runnable_tasks || s.cpu_pressure_pct || s.memory_pressure_pct || s.io_pressure_pct ||
                 s.velk_workload_cpu_pct || s.velk_workload_mem_used);
}

// The collector samples on its own thread, a sample each period after the first settles, and
// runs what follows each sample there.
TEST(HostMetricsCollector, SamplesEachPeriodAndRunsWhatFollowsEachSample) {
    auto ring = std::make_shared<HostMetrics>();
    std::atomic<int> after{0};
    HostMetricsCollector collector(ring, std::chrono::milliseconds(50), [&] { ++after; });
    EXPECT_TRUE(test::wait_until([&] { return ring->history().size() >= 3 && after >= 3; }));
}

}  // namespace
}  // namespace velk::metrics
