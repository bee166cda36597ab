#include "platform/service_manager.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/process.hpp"
#include "platform/service_tool.hpp"
#include "platform/unique_fd.hpp"

namespace velk::platform {

namespace {

struct ServiceManagerFacts {
    bool under_systemd = false;
    bool user_manager = false;
    std::string notify_socket;
    std::optional<std::chrono::microseconds> watchdog;
};

ServiceManagerFacts& facts() {
    static ServiceManagerFacts f;
    return f;
}

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

ServiceDispatch try_start_service_dispatcher() { return ServiceDispatch::not_a_service; }

void detect_service_manager() {
    auto& f = facts();
    f.notify_socket = env_text("NOTIFY_SOCKET");
    f.under_systemd = !f.notify_socket.empty() || !env_text("INVOCATION_ID").empty();
    // systemd sets MANAGERPID only for what a user manager starts; restarts must go to that manager.
    f.user_manager = !env_text("MANAGERPID").empty();
    // Meant for this process only when WATCHDOG_PID, if set, names it.
    const std::string usec = env_text("WATCHDOG_USEC");
    const std::string pid = env_text("WATCHDOG_PID");
    char* end = nullptr;
    const unsigned long long interval = std::strtoull(usec.c_str(), &end, 10);
    const bool ours = pid.empty() || pid == std::to_string(::getpid());
    if (!usec.empty() && *end == '\0' && interval > 0 && ours) f.watchdog = std::chrono::microseconds(interval);
    // What systemd told the daemon about its unit is the daemon's own: a session or task run that
    // inherited it would take itself for the service (sd_notify, journal and unit detection).
    for (const char* name : {"NOTIFY_SOCKET", "INVOCATION_ID", "MANAGERPID", "WATCHDOG_USEC", "WATCHDOG_PID"})
        ::unsetenv(name);
}

std::optional<std::chrono::microseconds> service_watchdog_interval() { return facts().watchdog; }

bool started_by_service_manager() { return facts().under_systemd; }

bool standard_error_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    char rest = 0;
    if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return st.st_dev == device && st.st_ino == inode;
}

bool notify_service_manager(std::string_view state, int fd_to_pass) {
    const std::string& path = facts().notify_socket;
    // Only socket paths: a file-system path, or "@" for the abstract namespace.
    if (path.empty() || (path[0] != '/' && path[0] != '@')) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (path[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '/' ? 1 : 0));
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    iovec text{const_cast<char*>(state.data()), state.size()};
    msghdr message{};
    message.msg_name = &addr;
    message.msg_namelen = len;
    message.msg_iov = &text;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd_to_pass >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* passed = CMSG_FIRSTHDR(&message);
        passed->cmsg_level = SOL_SOCKET;
        passed->cmsg_type = SCM_RIGHTS;
        passed->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(passed), &fd_to_pass, sizeof(int));
    }
    const ssize_t sent = ::sendmsg(fd.get(), &message, MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(state.size());
}

std::string service_name() {
    auto exe = current_exe_path();
    if (exe && exe->filename() == "pelorad") return "pelorad";
    return "velkd";
}

void schedule_service_restart(const std::string& service) {
    // --no-block: the restart job stops this very process, so waiting for it would never end.
    std::vector<std::string> args;
    if (facts().user_manager) args.push_back("--user");
    args.insert(args.end(), {"--no-block", "restart", service + ".service"});
    run_service_tool("systemctl", args, kServiceToolTimeout);
}

}  // namespace velk::platform
