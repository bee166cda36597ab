#pragma once
// What the benchmarks read of /proc: a process's memory figures and the machine's load.
#include <cstring>
#include <fstream>
#include <string>

namespace velk::bench {

// A "Field:" line of /proc/<pid>/status in KiB (VmRSS:, VmHWM:, RssAnon:, ...); -1 when absent.
inline long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// The three load averages of /proc/loadavg, e.g. "1.02 0.97 0.88".
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace velk::bench
