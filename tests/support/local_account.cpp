#include "support/local_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <exception>

#include "support/test_support.hpp"

namespace velk::test {

namespace {

int sh(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string home_options(const LocalAccount::Home& home) {
    using K = LocalAccount::Home::Kind;
    switch (home.kind) {
        case K::none: return "-M";
        case K::made: return "-m";
        case K::named: return std::string(home.make ? "-m" : "-M") + " -d '" + home.dir.string() + "'";
    }
    return "-M";
}

}  // namespace

std::unique_ptr<LocalAccount> LocalAccount::create(const std::string& tag, std::string& why, const Home& home) {
    if (::geteuid() != 0) {
        why = "needs root to make a second local account";
        return nullptr;
    }
    static std::atomic<int> made{0};
    const std::string name = "velk" + tag + std::to_string(::getpid() % 100000) + "x" + std::to_string(made++);
    // useradd waits for no lock of /etc/passwd another test holds: it fails, and is tried again.
    const std::string add = "useradd " + home_options(home) + " -s /bin/sh " + name + " >/dev/null 2>&1";
    if (!wait_until([&] { return sh(add) == 0; })) {
        why = "useradd could not make the account " + name;
        return nullptr;
    }
    const passwd* pw = ::getpwnam(name.c_str());
    if (!pw) {
        why = "the account " + name + " was made but is not found";
        return nullptr;
    }
    return std::unique_ptr<LocalAccount>(new LocalAccount(name, pw->pw_uid, pw->pw_gid, home.kind == Home::Kind::made));
}

LocalAccount::~LocalAccount() {
    const std::string del = std::string("userdel ") + (remove_home_ ? "-r " : "") + name_ + " >/dev/null 2>&1";
    wait_until([&] { return sh(del) == 0 || sh("id " + name_ + " >/dev/null 2>&1") != 0; });
}

int LocalAccount::run_as(const std::function<int()>& work) const {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0)
            std::_Exit(255);
        int result = 255;
        try {
            result = work();
        } catch (const std::exception&) {
        }
        std::_Exit(result & 0xFF);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

int LocalAccount::shell(const std::string& script) const {
    // Not through run_as: a forked child of a process with threads would start the shell itself.
    // It starts where the account's own shell would, not in the test's directory, which the
    // account may not reach (a checkout in a private directory): git, for one, stats it first.
    const passwd* pw = ::getpwuid(uid_);
    const std::string home = pw && pw->pw_dir ? pw->pw_dir : "/";
    auto quoted = [](const std::string& text) {
        std::string out = "'";
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    return sh("setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
              " --clear-groups -- /bin/sh -c " + quoted("cd \"$0\" 2>/dev/null || cd /; " + script) + " " +
              quoted(home));
}

}  // namespace velk::test
