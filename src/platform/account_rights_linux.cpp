#include <pthread.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/account_rights.hpp"
#include "platform/entry_writers.hpp"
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

void push_names(std::deque<std::string>& pending, const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) names.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    pending.insert(pending.begin(), names.begin(), names.end());
}

// The account of `uid`; one without an entry in the user database is that user id alone.
UserIdentity account_of(uid_t uid, gid_t gid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found)
        if (auto account = lookup_user_identity(found->pw_name)) return *account;
    return UserIdentity{"", uid, gid, {gid}, std::nullopt};
}

// The way to `path`: the first entry whose owner is not among `trusted` (root always is), with
// the trusted owners' links followed; else where the way ends, the entry itself when it exists
// (`reached`) or the last folder before the first missing name. `folders` are those a name was
// looked up in, in order: whoever may write one may put another entry in that name's place.
struct Way {
    std::optional<std::string> beside_path;
    struct stat beside {};
    std::string end;
    bool reached = false;
    std::vector<std::string> folders;
};

Way walk_beside(const std::filesystem::path& path, const std::vector<uid_t>& trusted) {
    Way way;
    std::deque<std::string> pending;
    push_names(pending, std::filesystem::absolute(path).string());
    std::string at;  // resolved so far, without links: "" is the root
    way.reached = true;
    for (int links = 0; !pending.empty();) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            at.resize(at.empty() ? 0 : at.rfind('/'));
            continue;
        }
        const std::string next = at + "/" + name;
        const std::string folder = at.empty() ? "/" : at;
        if (way.folders.empty() || way.folders.back() != folder) way.folders.push_back(folder);
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            way.reached = false;
            break;
        }
        if (st.st_uid != 0 && std::find(trusted.begin(), trusted.end(), st.st_uid) == trusted.end()) {
            way.beside_path = next;
            way.beside = st;
            return way;
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        // The kernel refuses a path of more links too.
        const auto n = ++links > 40 ? -1 : ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) {
            way.reached = false;
            break;
        }
        target.resize(static_cast<std::size_t>(n));
        if (target.starts_with('/')) at.clear();
        push_names(pending, target);
    }
    way.end = at.empty() ? "/" : at;
    return way;
}

std::optional<struct stat> first_entry_beside(const std::filesystem::path& path, const std::vector<uid_t>& trusted) {
    auto way = walk_beside(path, trusted);
    if (way.beside_path) return way.beside;
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> owner_beside(const std::filesystem::path& path, uid_t trusted) {
    if (auto entry = first_entry_beside(path, {0, trusted})) return entry->st_uid;
    return std::nullopt;
}

std::optional<OtherControl> controlled_beside(const std::filesystem::path& path, uid_t runs_as) {
    const std::vector<uid_t> trusted{0, runs_as};
    auto way = walk_beside(path, trusted);
    if (way.beside_path) return OtherControl{*way.beside_path, *other_writer(*way.beside_path, way.beside, trusted)};
    struct stat st {};
    if (::lstat(way.end.c_str(), &st) != 0) return std::nullopt;
    // A missing entry: whoever may write the last folder there is may make it, sticky or not.
    if (auto who = other_writer(way.end, st, trusted)) return OtherControl{way.end, *who};
    // Every folder a name was looked up in may put another entry in its place, unless its sticky
    // bit keeps what trusted accounts own there.
    for (const auto& folder : way.folders) {
        struct stat held {};
        if (::lstat(folder.c_str(), &held) != 0 || (held.st_mode & S_ISVTX)) continue;
        if (auto who = other_writer(folder, held, trusted)) return OtherControl{folder, *who};
    }
    return std::nullopt;
}

std::optional<OtherControl> owned_beside(const std::filesystem::path& path, uid_t runs_as) {
    const std::vector<uid_t> trusted{0, runs_as};
    auto way = walk_beside(path, trusted);
    if (!way.beside_path) return std::nullopt;
    return OtherControl{*way.beside_path, *other_writer(*way.beside_path, way.beside, trusted)};
}

std::optional<UserIdentity> account_in_control(const std::filesystem::path& path) {
    if (::geteuid() != 0) return std::nullopt;
    const auto entry = first_entry_beside(path, {0});
    if (!entry) return std::nullopt;
    return account_of(entry->st_uid, entry->st_gid);
}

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
        ::pthread_setname_np(::pthread_self(), "velk-runas");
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
