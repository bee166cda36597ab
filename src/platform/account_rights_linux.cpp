#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/account_rights.hpp"
#include "util/error.hpp"

namespace velk::platform {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The C library's set*id functions change every thread of the process; the system calls
// themselves change only the calling one. Only the effective ids (and with them the ones files
// are judged by) and the groups become the account's: the real and saved ids stay root's, so the
// account can neither signal nor trace the thread, which shares the daemon's memory.
void take_credentials(const UserIdentity& account) {
    if (::syscall(SYS_setgroups, account.groups.size(), account.groups.data()) != 0) fail("setgroups");
    if (::syscall(SYS_setresgid, -1, account.gid, -1) != 0) fail("setresgid");
    if (::syscall(SYS_setresuid, -1, account.uid, -1) != 0) fail("setresuid");
    if (::geteuid() != account.uid || ::getegid() != account.gid) {
        errno = EPERM;
        fail("taking the account's ids");
    }
}

// A change of credentials marks the whole process as not dumpable; it is given back once the
// work is done (the account could not trace the thread meanwhile either way).
int dumpable_at_start() {
    static const int dumpable = ::prctl(PR_GET_DUMPABLE);
    return dumpable;
}

}  // namespace

std::optional<UserIdentity> account_to_act_as(const std::optional<std::string>& user) {
    if (!user || ::geteuid() != 0) return std::nullopt;
    auto account = lookup_user_identity(*user);
    if (!account) throw Error("run-as user '" + *user + "' does not exist on this machine");
    if (account->uid == 0) return std::nullopt;
    return account;
}

void run_as_account(const UserIdentity& account, const std::function<void()>& work) {
    const int dumpable = dumpable_at_start();
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            take_credentials(account);
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (dumpable > 0) ::prctl(PR_SET_DUMPABLE, dumpable);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace velk::platform
