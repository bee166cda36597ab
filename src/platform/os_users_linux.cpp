#include "platform/os_users.hpp"

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace velk::platform {

std::uint32_t parse_uid_min(std::string_view text) {
    std::uint32_t uid_min = 1000;
    while (!text.empty()) {
        auto eol = text.find('\n');
        auto line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        auto start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) continue;
        line = line.substr(start);
        if (!line.starts_with("UID_MIN")) continue;
        line.remove_prefix(7);
        if (line.empty() || (line.front() != ' ' && line.front() != '\t')) continue;
        auto v = line.find_first_not_of(" \t");
        if (v == std::string_view::npos) continue;
        line = line.substr(v);
        std::uint32_t value = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        if (ec == std::errc()) uid_min = value;
    }
    return uid_min;
}

std::vector<OsUser> list_os_users() {
    std::uint32_t uid_min = 1000;
    if (std::ifstream in("/etc/login.defs"); in) {
        std::stringstream ss;
        ss << in.rdbuf();
        uid_min = parse_uid_min(ss.str());
    }
    std::vector<OsUser> users;
    {
        // getpwent walks process-wide state.
        static std::mutex walk;
        std::lock_guard lock(walk);
        ::setpwent();
        while (passwd* pw = ::getpwent()) {
            OsUser u;
            u.username = pw->pw_name ? pw->pw_name : "";
            u.uid = pw->pw_uid;
            // nobody (65534) and every id below UID_MIN are system accounts.
            u.is_system = pw->pw_uid < uid_min || pw->pw_uid == 65534;
            if (pw->pw_dir && *pw->pw_dir) u.home_dir = pw->pw_dir;
            users.push_back(std::move(u));
        }
        ::endpwent();
    }
    std::stable_sort(users.begin(), users.end(), [](const OsUser& a, const OsUser& b) { return a.username < b.username; });
    return users;
}

}  // namespace velk::platform
