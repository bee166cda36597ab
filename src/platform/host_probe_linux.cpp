/*
 * Turns the kernel's text files into figures about CPU, memory, network and disks. Each parser
 * works only on the text it is given, cutting it into lines and words and converting numbers with
 * to_u64; the matching read function feeds it the live file. Text that is missing or malformed
 * yields zeros or absent entries, not an exception. CPU counters are cumulative, so a usage figure
 * takes two readings passed to cpu_usage_pct.
 */
#include "platform/host_probe.hpp"

#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace velk::platform {

namespace {

// Reads to the end of the stream instead of asking for a size, which /proc files report as 0. A
// file that cannot be opened gives empty text, which the parsers accept.
std::string read_text(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at spaces and tabs, dropping empty pieces.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Reads leading digits and ignores what follows. Without any, or when the number does not fit 64
// bits, the result stays 0.
std::uint64_t to_u64(std::string_view s) {
    std::uint64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// A last line without a newline is still passed on, and a final newline adds no empty line:
// "a\nb\n" gives "a" and "b".
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::string unescape_octal(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A first digit of at most 3 keeps the value within a byte. "\040" becomes 0*64 + 4*8 + 0
        // = 32, a space; anything else is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view text) {
    std::optional<CpuTimes> out;
    for_each_line(text, [&](std::string_view line) {
        if (out) return;
        auto w = words(line);
        // Compares the whole word, so the per-processor lines "cpu0", "cpu1" and so on do not
        // match.
        if (w.empty() || w[0] != "cpu") return;
        // user nice system idle iowait irq softirq steal; guest time is already inside user.
        CpuTimes t;
        for (std::size_t i = 1; i < w.size() && i <= 8; ++i) {
            auto v = to_u64(w[i]);
            t.total += v;
            // Fields 4 and 5, idle and iowait, count only towards the total: "cpu 10 0 5 80 5 0 0
            // 0" gives total 100 and busy 15.
            if (i != 4 && i != 5) t.busy += v;
        }
        out = t;
    });
    return out;
}

float cpu_usage_pct(const CpuTimes& before, const CpuTimes& after) {
    // The counters are unsigned, so a reading that went backwards would wrap to a huge difference.
    // From busy 15 of 100 to busy 65 of 200, the result is 50.
    if (after.total <= before.total || after.busy < before.busy) return 0.0f;
    double pct =
        100.0 * static_cast<double>(after.busy - before.busy) / static_cast<double>(after.total - before.total);
    return static_cast<float>(pct > 100.0 ? 100.0 : pct);
}

MemoryFigures parse_meminfo(std::string_view text) {
    MemoryFigures m;
    std::optional<std::uint64_t> available;
    std::uint64_t free = 0, buffers = 0, cached = 0;
    for_each_line(text, [&](std::string_view line) {
        auto w = words(line);
        if (w.size() < 2) return;
        std::uint64_t bytes = to_u64(w[1]) * (w.size() > 2 && w[2] == "kB" ? 1024 : 1);
        if (w[0] == "MemTotal:")
            m.mem_total = bytes;
        else if (w[0] == "MemAvailable:")
            available = bytes;
        else if (w[0] == "MemFree:")
            free = bytes;
        else if (w[0] == "Buffers:")
            buffers = bytes;
        else if (w[0] == "Cached:")
            cached = bytes;
        else if (w[0] == "SwapTotal:")
            m.swap_total = bytes;
        else if (w[0] == "SwapFree:")
            m.swap_free = bytes;
    });
    // The optional tells a missing MemAvailable from one that is really 0, so only the missing one
    // is replaced by the sum.
    m.mem_available = available ? *available : free + buffers + cached;
    return m;
}

std::vector<InterfaceCounters> parse_net_dev(std::string_view text) {
    std::vector<InterfaceCounters> out;
    for_each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return;  // the two header lines have '|' instead
        auto name = words(line.substr(0, colon));
        // Cut at the colon first because a counter may follow it without a space. Of the words
        // after it, 0 is bytes received and 8 bytes sent, hence the minimum of nine.
        auto w = words(line.substr(colon + 1));
        if (name.size() != 1 || w.size() < 9) return;
        out.push_back({std::string(name[0]), to_u64(w[0]), to_u64(w[8])});
    });
    return out;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> out;
    for_each_line(text, [&](std::string_view line) {
        auto w = words(line);
        // id parent dev root mount-point options [optional...] - fstype source super-options
        std::size_t dash = 6;
        while (dash < w.size() && w[dash] != "-") ++dash;
        if (w.size() < 5 || dash + 2 >= w.size()) return;
        // Decoded only after splitting, so an escaped space in a mount point does not break the
        // word apart. In "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" the dash is word 6, the type
        // word 7 and the source word 8.
        out.push_back({unescape_octal(w[dash + 2]), unescape_octal(w[4]), unescape_octal(w[dash + 1])});
    });
    return out;
}

std::optional<CpuTimes> read_cpu_times() { return parse_cpu_times(read_text("/proc/stat")); }

MemoryFigures read_memory() { return parse_meminfo(read_text("/proc/meminfo")); }

std::vector<InterfaceCounters> read_interface_counters() { return parse_net_dev(read_text("/proc/net/dev")); }

std::vector<DiskSpace> read_disks() {
    std::vector<DiskSpace> out;
    for (auto& m : parse_mountinfo(read_text("/proc/self/mountinfo"))) {
        struct statvfs st {};
        if (::statvfs(m.mount_point.c_str(), &st) != 0) continue;
        // Block counts are in units of f_frsize, so 1,000 blocks of 4,096 are 4,096,000 bytes.
        // f_bavail leaves out blocks reserved for privileged users.
        out.push_back({std::move(m.source), std::move(m.fs_type), std::uint64_t(st.f_blocks) * st.f_frsize,
                       std::uint64_t(st.f_bavail) * st.f_frsize});
    }
    return out;
}

std::uint32_t logical_cpu_count() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes 1, so callers can divide by the result.
    return n >= 1 ? static_cast<std::uint32_t>(n) : 1;
}

std::uint32_t usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails past 1,024 processors, where the fixed set is too small.
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return logical_cpu_count();
    const int n = CPU_COUNT(&set);
    return n >= 1 ? static_cast<std::uint32_t>(n) : logical_cpu_count();
}

}  // namespace velk::platform
