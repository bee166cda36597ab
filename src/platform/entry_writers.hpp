#pragma once
// Who may change a file or folder, as the kernel grants writes: its owner, the members of its
// group when the group may write, every account when others may, and the users and groups its
// access control list lets write (the group bits are then the list's mask).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::platform {

// One entry of an access control list as the kernel keeps it in system.posix_acl_access.
struct AclEntry {
    unsigned tag = 0;   // ACL_USER_OBJ, ACL_USER, ... of <linux/posix_acl.h>
    unsigned perm = 0;  // ACL_READ | ACL_WRITE | ACL_EXECUTE
    std::uint32_t id = 0;
};

// The entries of such an attribute's value; nothing for a value of another version or length.
std::optional<std::vector<AclEntry>> parse_access_acl(std::string_view value);

// Who but root and `trusted` may change the entry at `path`, whose lstat is `st`, as a reader
// reads it ("its owner alice", "the members of group dev (alice, bob)", "every account",
// "bob, whom its access list lets write"); nothing when nobody else may. A group that may write
// counts only when it has a member beside those: an account whose own group it is, or one it
// lists. A link is changed by its owner alone.
std::optional<std::string> other_writer(const std::string& path, const struct stat& st,
                                        const std::vector<uid_t>& trusted);

}  // namespace velk::platform
