#include "daemon/chats/chat_relocation.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "platform/user_access.hpp"
#include "util/error.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHomeFolder = "velk-chats";

platform::UserIdentity require_account(const std::string& user) {
    auto account = platform::lookup_user_identity(user);
    if (!account) throw Error("run-as user '" + user + "' does not exist on this machine");
    return *account;
}

// A free name beside `wanted`: the name itself, else with "-2", "-3"... appended.
fs::path free_destination(const fs::path& wanted) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
    for (int n = 2;; ++n) {
        fs::path candidate = wanted.parent_path() / (wanted.filename().string() + "-" + std::to_string(n));
        if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
    }
}

void move_tree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link)
        throw Error::with_context("failed to move chat workspace to " + to.string(), std::system_error(ec));
    // Another file system: copied whole before the original goes, so a failure loses nothing.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        throw Error::with_context("failed to copy chat workspace to " + to.string(), std::system_error(ec));
    }
    fs::remove_all(from, ec);
}

}  // namespace

bool strictly_inside(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

std::optional<std::string> move_workspace_into_user_home(const std::string& workspace_dir, const fs::path& data_dir,
                                                         const std::string& user) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(data_dir, ec);
    if (ec) return std::nullopt;
    const fs::path workspace = fs::weakly_canonical(fs::path(workspace_dir), ec);
    if (ec || !strictly_inside(workspace, root) || !fs::is_directory(fs::symlink_status(workspace, ec))) return std::nullopt;

    const auto account = require_account(user);
    if (!account.home || !fs::is_directory(*account.home, ec))
        throw Error("cannot move the chat workspace into the home of run-as user '" + user + "': it has no home directory");
    if (auto blocked = platform::first_unreachable(account, *account.home, platform::kMaySearch))
        throw Error("run-as user '" + user + "' cannot reach " + blocked->string() +
                    ", so the chat workspace cannot be moved into its home");

    const bool privileged = ::geteuid() == 0;
    const fs::path parent = *account.home / kHomeFolder;
    if (!fs::is_directory(parent, ec)) {
        fs::create_directory(parent, ec);
        if (ec) throw Error::with_context("failed to create " + parent.string(), std::system_error(ec));
        if (privileged) platform::give_tree_to_user(account, parent);
    }
    const fs::path destination = free_destination(parent / workspace.filename());
    move_tree(workspace, destination);
    if (privileged) platform::give_tree_to_user(account, destination);
    return destination.string();
}

void require_user_can_reach(const std::string& user, const std::string& dir) {
    const auto account = require_account(user);
    if (auto blocked = platform::first_unreachable(account, dir, platform::kMayRead | platform::kMayWrite))
        throw Error("run-as user '" + user + "' cannot reach the chat workspace " + dir + " (blocked at " +
                    blocked->string() + ")");
}

}  // namespace velk::chats
