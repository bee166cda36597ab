#include "platform/pty.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/spawn_plan.hpp"
#include "platform/terminal_child.hpp"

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
    auto exe = find_program_in_env(command.program, command.env);
    if (!exe) throw std::system_error(ENOENT, std::generic_category(), "cannot find program '" + command.program + "'");
    TerminalChild child{std::move(*exe), {command.program}, command.env, pair.slave_path, command.working_dir};
    child.argv.insert(child.argv.end(), command.args.begin(), command.args.end());
    pid_t pid = -1;
    try {
        pid = start_terminal_child(child);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(), "cannot start '" + command.program + "'");
    }
    // Its end is seen by the exit watcher: a terminal holds its master and nothing else.
    return std::make_unique<ChildProcess>(pid, UniqueFd());
}

}  // namespace velk::platform
