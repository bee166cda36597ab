#pragma once
// Work the daemon does for another account with that account's rights alone: files an agent's
// tools read and write, what a session of that account is given in its own folders. Run on a
// thread of its own that holds the account's credentials, the kernel judges every path the work
// opens, each link on the way included, as it would for that account, so a link the account put
// anywhere on the way leads only where the account may go itself. The daemon's other threads
// keep their own credentials throughout.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/user_access.hpp"

namespace velk::platform {

// The account work for `user` must be done as: `user` is another account than this process's,
// and this process runs as root. None for this process's own account, and for a daemon without
// the right to change accounts (it has no rights beyond its own to lend). Throws velk::Error for
// an unknown account.
std::optional<UserIdentity> account_to_act_as(const std::optional<std::string>& user);

// The account that decides where `path` leads, when this process runs as root: the owner of the
// first entry on the way (a folder, a link or the last entry itself) that is neither root's nor
// this process's; links of root's are followed to see where they lead. That account may replace
// what follows at will, links included, so work there is done with its rights. None when every
// entry on the way (up to the first missing one) is root's. (A folder of root's that others may
// write without the sticky bit is theirs to rearrange too; it is taken as root's.)
std::optional<UserIdentity> account_in_control(const std::filesystem::path& path);
// The owner of the first entry on the way to `path` (a folder, a link or the last entry itself)
// that is neither root's nor `trusted`'s, whatever this process runs as; links of theirs are
// followed. None when every entry up to the first missing or unreadable one is theirs.
std::optional<uid_t> owner_beside(const std::filesystem::path& path, uid_t trusted);

// Where an account other than root and `runs_as` could change what `path` names, and who: an
// entry on the way that account owns (the trusted owners' links followed), the entry itself when
// it may write it (platform::other_writer), any folder a name on the way is looked up in when it
// may put another entry in its place (not in a sticky folder), or, for a missing entry, the last
// folder on the way, where it may make one.
struct OtherControl {
    std::filesystem::path entry;
    std::string who;
};
std::optional<OtherControl> controlled_beside(const std::filesystem::path& path, uid_t runs_as);
// The first entry on the way to `path` (a folder, a link or the last entry itself) owned by an
// account other than root and `runs_as`, and who that is ("its owner alice"); the links of those
// two are followed. None when every entry up to the first missing one is theirs.
std::optional<OtherControl> owned_beside(const std::filesystem::path& path, uid_t runs_as);

// Runs `work` as `account` (its effective user and group, its supplementary groups, and so no
// capability) and waits for it; what it throws is thrown here. Throws std::system_error, without
// running `work`, when the credentials cannot be taken.
void run_as_account(const UserIdentity& account, const std::function<void()>& work);

// `work()` as `account` when there is one, else as this process.
template <typename F>
auto with_rights_of(const std::optional<UserIdentity>& account, F&& work) {
    using Result = std::invoke_result_t<F&>;
    if (!account) return work();
    if constexpr (std::is_void_v<Result>) {
        run_as_account(*account, work);
    } else {
        std::optional<Result> out;
        run_as_account(*account, [&] { out.emplace(work()); });
        return std::move(*out);
    }
}

}  // namespace velk::platform
