// The kernel's text formats behind the host figures, from fixtures shaped like real files.
#include <gtest/gtest.h>

#include "platform/host_probe.hpp"

namespace velk::platform {
namespace {

TEST(HostProbe, ProcStatAggregateLineAndUsage) {
    // user nice system idle iowait irq softirq steal guest guest_nice
    auto a = parse_cpu_times("cpu  100 10 50 800 40 0 0 0 20 0\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 5\n");
    ASSERT_TRUE(a);
    // user 100 + nice 10 + system 50 = 160. Idle 800 and iowait 40 count as not busy and bring the
    // total to 1000.
    EXPECT_EQ(a->busy, 160u);  // guest is inside user, not counted again
    EXPECT_EQ(a->total, 1000u);
    auto b = parse_cpu_times("cpu  200 10 100 1600 90 0 0 0 0 0\n");
    ASSERT_TRUE(b);
    // From a to b, busy goes from 160 to 310 and the total from 1000 to 2000, so 150 of 1000 ticks
    // were busy: 15 percent.
    EXPECT_FLOAT_EQ(cpu_usage_pct(*a, *b), 100.0f * 150 / 1000);
    EXPECT_FLOAT_EQ(cpu_usage_pct(*b, *b), 0.0f);  // no time passed
    EXPECT_FLOAT_EQ(cpu_usage_pct(*b, *a), 0.0f);  // counters went back
    // A line for a single processor must not be taken for the aggregate line, though both begin
    // with "cpu".
    EXPECT_FALSE(parse_cpu_times("cpu0 1 2 3\n"));
}

TEST(HostProbe, MeminfoInBytesWithFallbackForOldKernels) {
    auto m = parse_meminfo(
        "MemTotal:       16000 kB\nMemFree:   1000 kB\nMemAvailable:   6000 kB\n"
        "Buffers: 10 kB\nCached: 20 kB\nSwapTotal:  4000 kB\nSwapFree:  3000 kB\n");
    EXPECT_EQ(m.mem_total, 16000u * 1024);
    // Taken from MemAvailable; adding up free, buffers and cached would give 1030 kB instead of
    // 6000.
    EXPECT_EQ(m.mem_available, 6000u * 1024);
    EXPECT_EQ(m.swap_total, 4000u * 1024);
    EXPECT_EQ(m.swap_free, 3000u * 1024);
    auto old = parse_meminfo("MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n");
    // Without MemAvailable the sum stands in for it: 10 + 5 + 20 = 35 kB. Absent swap lines read
    // as 0.
    EXPECT_EQ(old.mem_available, 35u * 1024);
    EXPECT_EQ(old.swap_total, 0u);
}

TEST(HostProbe, NetDevCountersPerInterface) {
    auto list = parse_net_dev(
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
        "  eth0:123456 7 0 0 0 0 0 0 654321 8 0 0 0 0 0 0\n");
    // The two heading lines contain bars and words but must not produce an interface.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "lo");
    EXPECT_EQ(list[1].name, "eth0");  // no space after the colon when the counter is wide
    EXPECT_EQ(list[1].rx_bytes, 123456u);
    // The ninth number after the colon; the eight before it belong to the receive side.
    EXPECT_EQ(list[1].tx_bytes, 654321u);
}

TEST(HostProbe, MountinfoWithOptionalFieldsAndEscapes) {
    // The optional fields before the lone "-" vary in number (one, none and two here), so type and
    // source have to be found from that separator, not by a fixed position. `\040` is an octal
    // escape for a blank: 4 * 8 = 32.
    auto list = parse_mountinfo(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:5 / /proc rw - proc proc rw\n"
        "24 22 8:2 / /mnt/my\\040disk rw shared:2 master:3 - xfs /dev/sdb\\0401 rw\n"
        "broken line\n");
    // The malformed line is dropped without losing the three good ones.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].mount_point, "/");
    EXPECT_EQ(list[0].fs_type, "ext4");
    EXPECT_EQ(list[0].source, "/dev/sda1");
    EXPECT_EQ(list[1].fs_type, "proc");
    EXPECT_EQ(list[2].mount_point, "/mnt/my disk");
    EXPECT_EQ(list[2].source, "/dev/sdb 1");
    EXPECT_EQ(list[2].fs_type, "xfs");
}

// The values differ between machines, so only what must hold on any running one is checked.
TEST(HostProbe, LiveReadsOfThisMachine) {
    EXPECT_TRUE(read_cpu_times());
    EXPECT_GT(read_memory().mem_total, 0u);
    EXPECT_GE(logical_cpu_count(), 1u);
    EXPECT_FALSE(read_disks().empty());
}

}  // namespace
}  // namespace velk::platform
