#pragma once
// Turns successive readings of the host into samples: CPU use and network rates are differences
// against the previous reading, disk space is summed over the real file systems.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/host_probe.hpp"
#include "wire/cluster.hpp"

namespace velk::metrics {

// The nominal time between two samples; rates are divided by it, not by the measured time.
inline constexpr double kSamplePeriodSecs = 10.0;

struct DiskTotals {
    std::uint64_t used = 0;
    std::uint64_t total = 0;
};
// Sums the disks worth counting: not empty, not a virtual or in-memory file system, each name once.
DiskTotals count_disks(const std::vector<platform::DiskSpace>& disks);

// Per-interface counters of the previous reading, and the rates since it.
class InterfaceRates {
public:
    struct Rates {
        double rx_bps = 0;
        double tx_bps = 0;
    };
    // The first call only records the counters. A counter that went down adds 0.
    Rates update(const std::vector<platform::InterfaceCounters>& now);

private:
    std::map<std::string, platform::InterfaceCounters> previous_;
};

class HostSampler {
public:
    // Takes the first CPU and interface readings the first sample is measured against.
    HostSampler();
    // Reads CPU, memory and swap, interfaces and disks, in that order.
    wire::NodeMetricsSample sample();

private:
    std::optional<platform::CpuTimes> cpu_;
    InterfaceRates net_;
    std::uint32_t cpus_;
};

}  // namespace velk::metrics
