#include "platform/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/spawn_plan.hpp"

namespace velk::platform {
namespace {

std::system_error os_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

}  // namespace

void PtyMaster::resize(PtySize size) const {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) throw os_error(errno, "TIOCSWINSZ");
}

PtySize PtyMaster::size() const {
    winsize ws{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) throw os_error(errno, "TIOCGWINSZ");
    return PtySize{ws.ws_row, ws.ws_col};
}

UniqueFd PtyMaster::duplicate() const {
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw os_error(errno, "dup");
    return UniqueFd(fd);
}

PtyPair open_pty(PtySize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) throw os_error(errno, "posix_openpt");
    if (::grantpt(master.get()) != 0) throw os_error(errno, "grantpt");
    if (::unlockpt(master.get()) != 0) throw os_error(errno, "unlockpt");
    char name[128];
    if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) throw os_error(err, "ptsname");
    PtyPair pair{PtyMaster(std::move(master)), name};
    pair.master.resize(size);
    return pair;
}

std::unique_ptr<ChildProcess> spawn_in_pty(const PtyPair& pair, const PtyCommand& command) {
    SpawnPlan plan;
    plan.new_session();
    plan.normal_priority();
    // Opened by the new session's leader without O_NOCTTY: the slave becomes its controlling
    // terminal as well as its standard streams.
    plan.open(STDIN_FILENO, pair.slave_path, O_RDWR);
    plan.dup2(STDIN_FILENO, STDOUT_FILENO);
    plan.dup2(STDIN_FILENO, STDERR_FILENO);
    plan.chdir(command.working_dir);
    // Every descriptor the child needs it opens itself.
    plan.bare_descriptors();
    // Its end is seen by the exit watcher: a terminal holds its master and nothing else.
    return plan.start_child(command.program, command.args, command.env, false);
}

}  // namespace velk::platform
