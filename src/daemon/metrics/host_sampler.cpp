#include "daemon/metrics/host_sampler.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "util/time.hpp"

namespace velk::metrics {

namespace {

constexpr std::array<std::string_view, 23> kSkippedFileSystems = {
    "bpf",      "proc",     "nsfs",     "nfsd",     "tmpfs",     "ramfs",      "sysfs",          "cgroup",
    "pstore",   "mqueue",   "autofs",   "overlay",  "cgroup2",   "debugfs",    "tracefs",        "fusectl",
    "devtmpfs", "squashfs", "efivarfs", "configfs", "hugetlbfs", "rpc_pipefs", "fuse.gvfsd-fuse"};

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

DiskTotals count_disks(const std::vector<platform::DiskSpace>& disks) {
    DiskTotals out;
    std::set<std::string> counted;
    for (const auto& d : disks) {
        if (d.total == 0) continue;
        auto type = ascii_lower(d.fs_type);
        if (std::find(kSkippedFileSystems.begin(), kSkippedFileSystems.end(), type) != kSkippedFileSystems.end())
            continue;
        // A device mounted in several places (bind mounts) is one disk.
        if (!counted.insert(d.name).second) continue;
        out.total += d.total;
        out.used += d.available > d.total ? 0 : d.total - d.available;
    }
    return out;
}

InterfaceRates::Rates InterfaceRates::update(const std::vector<platform::InterfaceCounters>& now) {
    std::uint64_t rx = 0, tx = 0;
    std::map<std::string, platform::InterfaceCounters> next;
    for (const auto& c : now) {
        if (auto it = previous_.find(c.name); it != previous_.end()) {
            rx += c.rx_bytes > it->second.rx_bytes ? c.rx_bytes - it->second.rx_bytes : 0;
            tx += c.tx_bytes > it->second.tx_bytes ? c.tx_bytes - it->second.tx_bytes : 0;
        }
        next[c.name] = c;
    }
    previous_ = std::move(next);
    return {static_cast<double>(rx) / kSamplePeriodSecs, static_cast<double>(tx) / kSamplePeriodSecs};
}

HostSampler::HostSampler() : cpu_(platform::read_cpu_times()), cpus_(platform::logical_cpu_count()) {
    net_.update(platform::read_interface_counters());
}

wire::NodeMetricsSample HostSampler::sample() {
    wire::NodeMetricsSample s;
    auto cpu = platform::read_cpu_times();
    if (cpu && cpu_) s.cpu_pct = platform::cpu_usage_pct(*cpu_, *cpu);
    if (cpu) cpu_ = cpu;
    auto mem = platform::read_memory();
    s.mem_total = mem.mem_total;
    s.mem_used = mem.mem_total > mem.mem_available ? mem.mem_total - mem.mem_available : 0;
    s.swap_total = mem.swap_total;
    s.swap_used = mem.swap_total > mem.swap_free ? mem.swap_total - mem.swap_free : 0;
    auto rates = net_.update(platform::read_interface_counters());
    s.net_rx_bps = rates.rx_bps;
    s.net_tx_bps = rates.tx_bps;
    auto disks = count_disks(platform::read_disks());
    s.disk_used = disks.used;
    s.disk_total = disks.total;
    s.logical_cpu_count = cpus_;
    s.at = now_utc();
    return s;
}

}  // namespace velk::metrics
