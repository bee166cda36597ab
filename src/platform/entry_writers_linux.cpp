#include "platform/entry_writers.hpp"

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_users.hpp"

namespace velk::platform {

namespace {

bool is_trusted(uid_t uid, const std::vector<uid_t>& trusted) {
    return uid == 0 || std::find(trusted.begin(), trusted.end(), uid) != trusted.end();
}

std::string account_phrase(uid_t uid) {
    if (auto name = account_name(uid)) return *name;
    return "user id " + std::to_string(uid);
}

std::string group_phrase(gid_t gid) {
    if (auto name = group_name(gid)) return "group " + *name;
    return "group id " + std::to_string(gid);
}

// "the members of group dev (alice, bob)" when the group has a member beside those trusted.
std::optional<std::string> group_writers(gid_t gid, const std::vector<uid_t>& trusted) {
    std::string names;
    for (uid_t member : group_member_uids(gid))
        if (!is_trusted(member, trusted)) names += (names.empty() ? "" : ", ") + account_phrase(member);
    if (names.empty()) return std::nullopt;
    return "the members of " + group_phrase(gid) + " (" + names + ")";
}

std::optional<std::string> access_acl_of(const std::string& path) {
    std::string value(256, '\0');
    for (;;) {
        const ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<std::size_t>(n));
            return value;
        }
        if (errno != ERANGE) return std::nullopt;  // none (ENODATA), or no lists on this file system
        value.resize(value.size() * 4);
    }
}

// Who the list lets write; nothing when only trusted accounts.
std::optional<std::string> acl_writers(const std::vector<AclEntry>& entries, const struct stat& st,
                                       const std::vector<uid_t>& trusted) {
    unsigned mask = ACL_READ | ACL_WRITE | ACL_EXECUTE;
    for (const auto& e : entries)
        if (e.tag == ACL_MASK) mask = e.perm;
    for (const auto& e : entries) {
        const bool other = e.tag == ACL_OTHER;
        if (!(e.perm & (other ? ACL_WRITE : mask) & ACL_WRITE)) continue;
        if (other) return std::string("every account");
        if (e.tag == ACL_USER && !is_trusted(e.id, trusted))
            return account_phrase(e.id) + ", whom its access list lets write";
        if (e.tag == ACL_GROUP_OBJ)
            if (auto members = group_writers(st.st_gid, trusted)) return members;
        if (e.tag == ACL_GROUP)
            if (auto members = group_writers(e.id, trusted)) return *members + ", whom its access list lets write";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view value) {
    constexpr std::size_t header = sizeof(posix_acl_xattr_header);
    constexpr std::size_t entry = sizeof(posix_acl_xattr_entry);
    if (value.size() < header || (value.size() - header) % entry != 0) return std::nullopt;
    // Little-endian on every file system, whatever the machine.
    auto le = [&](std::size_t at, std::size_t bytes) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(value[at + i])) << (8 * i);
        return v;
    };
    if (le(0, 4) != POSIX_ACL_XATTR_VERSION) return std::nullopt;
    std::vector<AclEntry> out;
    for (std::size_t at = header; at < value.size(); at += entry)
        out.push_back({le(at, 2), le(at + 2, 2), le(at + 4, 4)});
    return out;
}

std::optional<std::string> other_writer(const std::string& path, const struct stat& st,
                                        const std::vector<uid_t>& trusted) {
    if (!is_trusted(st.st_uid, trusted)) return "its owner " + account_phrase(st.st_uid);
    if (S_ISLNK(st.st_mode)) return std::nullopt;
    if (auto value = access_acl_of(path))
        if (auto entries = parse_access_acl(*value)) return acl_writers(*entries, st, trusted);
    if (st.st_mode & S_IWOTH) return std::string("every account");
    if (st.st_mode & S_IWGRP) return group_writers(st.st_gid, trusted);
    return std::nullopt;
}

}  // namespace velk::platform
