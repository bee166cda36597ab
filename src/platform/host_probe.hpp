#pragma once
// Figures about the machine itself, read from /proc and statvfs: CPU time, memory and swap,
// per-interface byte counters and per-mount disk space. The parsers are separate from the
// reads so that the kernel's text formats can be tested without the kernel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// Cumulative CPU time of all processors, in clock ticks.
struct CpuTimes {
    std::uint64_t busy = 0;
    std::uint64_t total = 0;
};
// The aggregate "cpu" line of /proc/stat; absent when there is none.
std::optional<CpuTimes> parse_cpu_times(std::string_view text);
// Percent busy between two readings, 0 to 100 (0 when no time passed).
float cpu_usage_pct(const CpuTimes& before, const CpuTimes& after);

// Bytes.
struct MemoryFigures {
    std::uint64_t mem_total = 0;
    std::uint64_t mem_available = 0;
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};
// /proc/meminfo; figures it lacks are 0 (older kernels without MemAvailable get free + caches).
MemoryFigures parse_meminfo(std::string_view text);

struct InterfaceCounters {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
};
// /proc/net/dev, in file order.
std::vector<InterfaceCounters> parse_net_dev(std::string_view text);

struct MountEntry {
    std::string source;
    std::string mount_point;
    std::string fs_type;
};
// /proc/self/mountinfo, in file order, with the kernel's octal escapes decoded.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct DiskSpace {
    std::string name;  // the mounted source, e.g. "/dev/vda1"
    std::string fs_type;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

// Reads of the live system; a file or mount that cannot be read yields nothing for it.
std::optional<CpuTimes> read_cpu_times();
MemoryFigures read_memory();
std::vector<InterfaceCounters> read_interface_counters();
// Every mount in mount order with its size as statvfs sees it (mounts statvfs refuses are left out).
std::vector<DiskSpace> read_disks();
// Online logical processors; 1 when the system cannot tell.
std::uint32_t logical_cpu_count();
// Processors the calling thread may run on (its affinity, which a container's cpuset bounds
// too); the online count when the system cannot tell.
std::uint32_t usable_cpu_count();

}  // namespace velk::platform
