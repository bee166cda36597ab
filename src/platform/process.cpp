#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_map>

namespace velk::platform {
namespace {

std::vector<std::uint32_t> all_pids() {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        std::uint32_t pid = 0;
        const char* name = e->d_name;
        auto [end, ec] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
        if (ec == std::errc() && *end == '\0' && pid > 0) pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

std::string read_small_file(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

bool is_protected(std::uint32_t pid) { return pid <= 1 || pid == static_cast<std::uint32_t>(::getpid()); }

}  // namespace

std::optional<ProcStat> parse_proc_stat(const std::string& line) {
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    ProcStat st;
    {
        auto [p, ec] = std::from_chars(line.data(), line.data() + open, st.pid);
        (void)p;
        if (ec != std::errc()) {
            // Leading blanks are not expected; tolerate them anyway.
            std::istringstream head(line.substr(0, open));
            if (!(head >> st.pid)) return std::nullopt;
        }
    }
    std::istringstream rest(line.substr(close + 1));
    // Fields after the name: 3 state, 4 ppid, 5 pgrp, 6 session, 7 tty_nr, ... 22 starttime.
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 20) return std::nullopt;
    try {
        st.state = fields[0].empty() ? '?' : fields[0][0];
        st.ppid = static_cast<std::uint32_t>(std::stoul(fields[1]));
        st.pgrp = static_cast<std::uint32_t>(std::stol(fields[2]));
        st.session = static_cast<std::uint32_t>(std::stol(fields[3]));
        st.tty_nr = static_cast<std::uint32_t>(std::stol(fields[4]));
        st.start_time = std::stoull(fields[19]);
    } catch (...) {
        return std::nullopt;
    }
    return st;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::string line = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (line.empty()) return std::nullopt;
    return parse_proc_stat(line);
}

bool process_is_running(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    auto st = read_proc_stat(pid);
    // Gone between the two probes, or only a zombie waiting to be reaped.
    return st && st->state != 'Z' && st->state != 'X';
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto st = read_proc_stat(pid);
    if (!st) return std::nullopt;
    return st->start_time;
}

std::uint64_t start_time_now() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // /proc counts whole ticks of the boot-time clock, rounded down.
    static const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * hz +
           static_cast<std::uint64_t>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

std::optional<ProcessIdentity> process_identity(std::uint32_t pid) {
    if (!process_is_running(pid)) return std::nullopt;
    auto start = process_start_time(pid);
    if (!start) return std::nullopt;
    return ProcessIdentity{pid, *start};
}

bool process_identity_matches(const ProcessIdentity& identity) {
    if (!process_is_running(identity.pid)) return false;
    auto start = process_start_time(identity.pid);
    return start && *start == identity.start_time;
}

std::vector<std::uint32_t> process_descendants(std::uint32_t pid) {
    std::unordered_multimap<std::uint32_t, std::uint32_t> children;
    for (std::uint32_t p : all_pids()) {
        if (auto st = read_proc_stat(p)) children.emplace(st->ppid, p);
    }
    std::vector<std::uint32_t> out;
    std::set<std::uint32_t> seen{pid};
    std::vector<std::uint32_t> queue{pid};
    while (!queue.empty()) {
        std::uint32_t parent = queue.back();
        queue.pop_back();
        auto [b, e] = children.equal_range(parent);
        for (auto it = b; it != e; ++it) {
            if (seen.insert(it->second).second) {
                out.push_back(it->second);
                queue.push_back(it->second);
            }
        }
    }
    return out;
}

std::vector<std::uint32_t> own_ancestors() {
    std::vector<std::uint32_t> out;
    std::uint32_t p = static_cast<std::uint32_t>(::getppid());
    while (p > 0 && out.size() < 4096) {
        out.push_back(p);
        auto st = read_proc_stat(p);
        if (!st || st->ppid == p) break;
        p = st->ppid;
    }
    return out;
}

bool is_daemon_or_ancestor(std::uint32_t pid) {
    if (is_protected(pid)) return true;
    for (std::uint32_t a : own_ancestors()) {
        if (a == pid) return true;
    }
    return false;
}

void kill_process_tree(std::uint32_t pid) {
    // The tree of an ancestor would hold this process and the chain up to it.
    if (pid > static_cast<std::uint32_t>(INT32_MAX) || is_daemon_or_ancestor(pid)) return;
    const auto own_group = static_cast<std::uint32_t>(::getpgrp());

    // Freeze the tree so nothing in it forks a child we would miss, then collect it again until
    // no new member turns up.
    std::set<std::uint32_t> tree{pid};
    ::kill(static_cast<pid_t>(pid), SIGSTOP);
    for (int round = 0; round < 16; ++round) {
        bool grew = false;
        for (std::uint32_t d : process_descendants(pid)) {
            if (is_protected(d)) continue;
            if (tree.insert(d).second) {
                ::kill(static_cast<pid_t>(d), SIGSTOP);
                grew = true;
            }
        }
        if (!grew) break;
    }

    std::set<std::uint32_t> groups;
    for (std::uint32_t p : tree) {
        auto st = read_proc_stat(p);
        if (st && st->pgrp == p && p != own_group && !is_protected(p)) groups.insert(p);
    }
    for (std::uint32_t g : groups) ::kill(-static_cast<pid_t>(g), SIGKILL);
    for (std::uint32_t p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
}

void kill_session_members(std::uint32_t sid, std::uint64_t not_before) {
    if (is_protected(sid)) return;
    const auto own_session = static_cast<std::uint32_t>(::getsid(0));
    if (sid == own_session) return;
    for (std::uint32_t p : all_pids()) {
        auto st = read_proc_stat(p);
        if (st && st->session == sid && st->start_time >= not_before && !is_protected(p)) {
            ::kill(static_cast<pid_t>(p), SIGKILL);
        }
    }
}

void reset_priority(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 0);
    for (std::uint32_t d : process_descendants(pid)) ::setpriority(PRIO_PROCESS, static_cast<id_t>(d), 0);
}

}  // namespace velk::platform
