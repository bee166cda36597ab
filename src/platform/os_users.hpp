#pragma once
// The operating system's user accounts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

struct OsUser {
    std::string username;
    std::optional<std::uint32_t> uid;
    bool is_system = false;
    std::optional<std::string> home_dir;
};

// Every account of the user database, sorted by name (byte order). Never fails: an unreadable
// database gives what could be read.
std::vector<OsUser> list_os_users();

// UID_MIN of login.defs-like text (1000 when absent or unreadable).
std::uint32_t parse_uid_min(std::string_view login_defs);

}  // namespace velk::platform
