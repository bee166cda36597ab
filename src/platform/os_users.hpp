#pragma once
// The operating-system accounts of this machine, read from the user database on every call.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct OsUser {
    std::string username;
    std::optional<std::string> home_dir;
    std::optional<std::uint32_t> uid;
    bool is_system = false;
};

// Range of ordinary (login) accounts, from /etc/login.defs.
struct UidRange {
    std::uint32_t min = 1000;
    std::uint32_t max = 60000;
};
UidRange parse_login_defs(std::string_view text);
UidRange login_uid_range();  // reads /etc/login.defs; defaults when unreadable

// Every account, sorted by name (byte order). Accounts outside the UID_MIN..UID_MAX range
// are system accounts.
std::vector<OsUser> list_os_users();
// Exact name: account names are case-sensitive here. An empty name is never known.
bool is_known_os_user(std::string_view name);
std::optional<std::string> os_user_home_dir(std::string_view name);
// The accounts whose own group is `gid` and those the group lists as its members, by user id,
// sorted, each once.
std::vector<uid_t> group_member_uids(gid_t gid);
// The names of a group and of an account; nothing for an id the databases do not know.
std::optional<std::string> group_name(gid_t gid);
std::optional<std::string> account_name(uid_t uid);
// This machine's host name, or "this node" when it cannot be read.
std::string local_host_name();

}  // namespace velk::platform
