// velk-runas USER WORKING_DIR PROGRAM [ARGS...]
// Starts PROGRAM as USER: supplementary groups, group and user switched, the account's
// HOME/USER/LOGNAME/SHELL set, WORKING_DIR entered. The program replaces this helper in the same
// process, so it keeps the pid, process group and controlling terminal the daemon gave it:
// every signal reaches it directly and its exit status is the helper's.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "velk-runas: %s\n", message.c_str());
    std::exit(1);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("missing <username> argument");
    if (argc < 3) fail("missing <working_dir> argument");
    if (argc < 4) fail("missing <program> argument");
    const std::string user = argv[1];
    const std::string working_dir = argv[2];
    char** program_argv = argv + 3;

    errno = 0;
    passwd* pw = ::getpwnam(user.c_str());
    if (!pw) {
        fail(errno ? "cannot look up user `" + user + "`: " + errno_text(errno)
                   : "user `" + user + "` does not exist on this machine");
    }
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    const std::string name = pw->pw_name;
    const std::string home = pw->pw_dir ? pw->pw_dir : "/";
    const std::string shell = pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh";

    if (::geteuid() != 0 && ::geteuid() != uid) {
        fail("cannot switch to user `" + user + "`: velk-runas must run as root (the daemon is not running as root)");
    }
    if (::geteuid() == 0) {
        if (::initgroups(name.c_str(), gid) != 0) fail("initgroups failed for `" + user + "`: " + errno_text(errno));
        if (::setgid(gid) != 0) fail("setgid failed: " + errno_text(errno));
        if (::setuid(uid) != 0) fail("setuid failed: " + errno_text(errno));
        // Dropping root must be irreversible.
        if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) fail("could not drop root privileges");
    }

    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", name.c_str(), 1);
    ::setenv("LOGNAME", name.c_str(), 1);
    ::setenv("SHELL", shell.c_str(), 1);

    if (::chdir(working_dir.c_str()) != 0) {
        fail("working directory `" + working_dir + "` is missing or not accessible: " + errno_text(errno));
    }
    ::execvp(program_argv[0], program_argv);
    int err = errno;
    if (err == ENOENT) fail("`" + std::string(program_argv[0]) + "` not found");
    fail("cannot run `" + std::string(program_argv[0]) + "`: " + errno_text(err));
}
