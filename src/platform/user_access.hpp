#pragma once
// What another OS account may do with a path, judged from the permission bits as the kernel
// would for that account (a tree is handed over to it through platform/beneath_dir.hpp).
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

struct UserIdentity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // every group of the account, its primary one included
    std::optional<std::filesystem::path> home;
};

std::optional<UserIdentity> lookup_user_identity(const std::string& name);

enum AccessBits : unsigned { kMayRead = 4, kMayWrite = 2, kMaySearch = 1 };

// The first of `dir` and its ancestors that `user` cannot pass: every ancestor needs search
// permission, `dir` itself `want` as well. None when the user can reach it.
std::optional<std::filesystem::path> first_unreachable(const UserIdentity& user, const std::filesystem::path& dir,
                                                       unsigned want);

}  // namespace velk::platform
