/*
 * Reads an account's ids and groups from the system databases and works out from mode bits alone
 * what it may reach. first_unreachable() goes down the resolved path from the root and asks may()
 * about each folder, which relies on the full group list that lookup_user_identity() gathers.
 */
#include "platform/user_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/error.hpp"

namespace velk::platform {

namespace fs = std::filesystem;

std::optional<UserIdentity> lookup_user_identity(const std::string& name) {
    // The lookup takes a C string: a name with an embedded NUL would be cut there and could match
    // another account.
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    while (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &result) == ERANGE)
        buffer.resize(buffer.size() * 2);
    if (!result) return std::nullopt;
    UserIdentity user;
    user.name = pw.pw_name;
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    if (pw.pw_dir && *pw.pw_dir) user.home = fs::path(pw.pw_dir);
    int count = 32;
    for (;;) {
        user.groups.resize(static_cast<std::size_t>(count));
        int n = count;
        if (::getgrouplist(pw.pw_name, pw.pw_gid, user.groups.data(), &n) >= 0) {
            user.groups.resize(static_cast<std::size_t>(n));
            break;
        }
        // The list grows even if the failed call left n as it was, for example from 32 to 64.
        count = std::max(n, count * 2);
    }
    return user;
}

namespace {

// Apart from uid 0, one class decides, owner before group before others: an owner with mode 0077
// is refused although others may pass.
bool may(const UserIdentity& user, const struct stat& st, unsigned want) {
    if (user.uid == 0) return true;
    unsigned bits;
    if (st.st_uid == user.uid)
        bits = (st.st_mode >> 6) & 7u;
    else if (std::find(user.groups.begin(), user.groups.end(), st.st_gid) != user.groups.end())
        bits = (st.st_mode >> 3) & 7u;
    else
        bits = st.st_mode & 7u;
    return (bits & want) == want;
}

}  // namespace

std::optional<fs::path> first_unreachable(const UserIdentity& user, const fs::path& dir, unsigned want) {
    std::error_code ec;
    const fs::path target = fs::canonical(dir, ec);
    if (ec) return dir;
    fs::path at;
    for (auto it = target.begin(); it != target.end(); ++it) {
        at /= *it;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return at;
        // With want 4 the last folder needs 4 | 1 = 5, its ancestors just 1.
        const bool last = std::next(it) == target.end();
        if (!may(user, st, last ? (want | kMaySearch) : kMaySearch)) return at;
    }
    return std::nullopt;
}

}  // namespace velk::platform
