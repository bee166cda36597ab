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

StartingChild start_in_pty(const PtyPair& pair, PtyCommand command) {
    auto exe = find_program_in_env(command.program, command.env);
    if (!exe) throw std::system_error(ENOENT, std::generic_category(), "cannot find program '" + command.program + "'");
    ChildStart child{std::move(*exe), {command.program}, std::move(command.env), std::move(command.working_dir),
                     pair.slave_path};
    child.argv.insert(child.argv.end(), command.args.begin(), command.args.end());
    try {
        return start_child(std::move(child));
    } catch (const std::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(), "cannot start '" + command.program + "'");
    }
}

void wait_pty_started(StartingChild& child, const std::string& program) {
    try {
        child.wait_started();
    } catch (const std::system_error& e) {
        throw std::system_error(e.code().value(), std::generic_category(), "cannot start '" + program + "'");
    }
}

}  // namespace velk::platform
