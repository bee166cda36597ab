#include "platform/os_users.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace velk::platform {
namespace {

std::optional<passwd> lookup(std::string_view name, std::vector<char>& buffer) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::string n(name);
    buffer.resize(16384);
    passwd pw{};
    passwd* result = nullptr;
    while (::getpwnam_r(n.c_str(), &pw, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (!result) return std::nullopt;
    return pw;
}

// The passwd enumeration cursor is process-wide.
std::mutex g_passwd_cursor;

// Every entry of the user database, in its order, handed to `each` under the cursor's lock.
template <typename F>
void for_each_passwd(F&& each) {
    std::lock_guard lock(g_passwd_cursor);
    ::setpwent();
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* result = nullptr;
    for (;;) {
        int err = ::getpwent_r(&pw, buffer.data(), buffer.size(), &result);
        if (err == ERANGE) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (err != 0 || !result) break;
        each(pw);
    }
    ::endpwent();
}

}  // namespace

UidRange parse_login_defs(std::string_view text) {
    UidRange range;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key.starts_with("#")) continue;
        std::uint32_t number = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
        if (ec != std::errc() || p != value.data() + value.size()) continue;
        if (key == "UID_MIN")
            range.min = number;
        else if (key == "UID_MAX")
            range.max = number;
    }
    return range;
}

UidRange login_uid_range() {
    std::ifstream in("/etc/login.defs");
    if (!in) return UidRange{};
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse_login_defs(ss.str());
}

std::vector<OsUser> list_os_users() {
    const UidRange range = login_uid_range();
    std::vector<OsUser> users;
    for_each_passwd([&](const passwd& pw) {
        OsUser u;
        u.username = pw.pw_name;
        if (pw.pw_dir && *pw.pw_dir) u.home_dir = pw.pw_dir;
        u.uid = pw.pw_uid;
        u.is_system = pw.pw_uid < range.min || pw.pw_uid > range.max;
        users.push_back(std::move(u));
    });
    std::stable_sort(users.begin(), users.end(),
                     [](const OsUser& a, const OsUser& b) { return a.username < b.username; });
    return users;
}

std::vector<uid_t> group_member_uids(gid_t gid) {
    std::vector<uid_t> members;
    for_each_passwd([&](const passwd& pw) {
        if (pw.pw_gid == gid) members.push_back(pw.pw_uid);
    });
    std::vector<char> buffer(16384);
    group gr{};
    group* found = nullptr;
    while (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    if (found && gr.gr_mem) {
        std::vector<char> user_buffer;
        for (char** name = gr.gr_mem; *name; ++name)
            if (auto pw = lookup(*name, user_buffer)) members.push_back(pw->pw_uid);
    }
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    return members;
}

std::optional<std::string> group_name(gid_t gid) {
    std::vector<char> buffer(16384);
    group gr{};
    group* found = nullptr;
    while (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    if (!found || !gr.gr_name) return std::nullopt;
    return std::string(gr.gr_name);
}

std::optional<std::string> account_name(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
    if (!found || !pw.pw_name) return std::nullopt;
    return std::string(pw.pw_name);
}

bool is_known_os_user(std::string_view name) {
    std::vector<char> buffer;
    return lookup(name, buffer).has_value();
}

std::optional<std::string> os_user_home_dir(std::string_view name) {
    std::vector<char> buffer;
    auto pw = lookup(name, buffer);
    if (!pw || !pw->pw_dir || !*pw->pw_dir) return std::nullopt;
    return std::string(pw->pw_dir);
}

std::string local_host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "this node";
    return name;
}

}  // namespace velk::platform
