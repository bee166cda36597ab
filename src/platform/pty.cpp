#include "platform/pty.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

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

namespace {

// The group of terminals, as login programs use it; nothing on a host without one.
std::optional<gid_t> tty_group() {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r("tty", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return found->gr_gid;
}

// The device behind a handle, by a path the kernel resolves through the handle itself.
std::string through(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

}  // namespace

TerminalGrant TerminalGrant::give(const std::string& slave_path, TerminalUser user) {
    UniqueFd device(::open(slave_path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!device) throw os_error(errno, "open " + slave_path);
    struct stat st {};
    if (::fstat(device.get(), &st) != 0) throw os_error(errno, "stat " + slave_path);
    if (!S_ISCHR(st.st_mode)) throw os_error(ENOTTY, slave_path);
    const auto tty = tty_group();
    TerminalGrant grant(std::move(device), st.st_uid, st.st_gid, st.st_mode & 07777);
    if (::fchownat(grant.device_.get(), "", user.uid, tty.value_or(user.gid), AT_EMPTY_PATH) != 0)
        throw os_error(errno, "chown " + slave_path);
    if (::chmod(through(grant.device_).c_str(), tty ? 0620 : 0600) != 0) throw os_error(errno, "chmod " + slave_path);
    return grant;
}

TerminalGrant& TerminalGrant::operator=(TerminalGrant&& other) noexcept {
    if (this != &other) {
        give_back();
        device_ = std::move(other.device_);
        uid_ = other.uid_;
        gid_ = other.gid_;
        mode_ = other.mode_;
    }
    return *this;
}

void TerminalGrant::give_back() {
    if (!device_) return;
    // Owner first: once it is no longer the account's, the account cannot change its mode again.
    ::fchownat(device_.get(), "", uid_, gid_, AT_EMPTY_PATH);
    ::chmod(through(device_).c_str(), mode_);
    device_.reset();
}

StartingChild start_in_pty(const PtyPair& pair, PtyCommand command) {
    auto exe = find_program_in_env(command.program, command.env);
    if (!exe) throw std::system_error(ENOENT, std::generic_category(), "cannot find program '" + command.program + "'");
    ChildStart child{
        std::move(*exe), {command.program}, std::move(command.env), std::move(command.working_dir), pair.slave_path};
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
