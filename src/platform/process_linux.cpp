#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"

namespace velk::platform {
namespace fs = std::filesystem;

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<fs::path> current_exe_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

UniqueFd open_current_exe() { return UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)); }

std::optional<std::string> process_exe_name(std::uint32_t pid) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec) {
        std::string name = exe.filename().string();
        constexpr std::string_view deleted = " (deleted)";
        if (name.ends_with(deleted)) name.resize(name.size() - deleted.size());
        return name;
    }
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
}

bool terminate_process(std::uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

std::optional<std::uint32_t> flock_holder(dev_t device, ino_t inode) {
    // Lines look like: "1: FLOCK  ADVISORY  WRITE 4242 08:01:123456 0 EOF".
    std::ifstream locks("/proc/locks");
    std::string line;
    std::optional<std::uint32_t> inode_only;
    while (std::getline(locks, line)) {
        std::istringstream ss(line);
        std::string id, kind, mode, access, dev_ino;
        long long pid = 0;
        if (!(ss >> id >> kind)) continue;
        if (kind == "->") {  // a waiter, not a holder
            continue;
        }
        if (!(ss >> mode >> access >> pid >> dev_ino)) continue;
        if (kind != "FLOCK" || pid <= 0) continue;
        unsigned maj = 0, min = 0;
        unsigned long long ino = 0;
        if (std::sscanf(dev_ino.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
        if (ino != inode) continue;
        if (::makedev(maj, min) == device) return static_cast<std::uint32_t>(pid);
        // Stacked file systems may report another device number than stat() does.
        if (!inode_only) inode_only = static_cast<std::uint32_t>(pid);
    }
    return inode_only;
}

}  // namespace velk::platform
