// Who besides root may change a file or folder: its owner, its group's members, every account,
// or whom its access list lets write; and, on the way to a path, where another account could
// put something else in its place.
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/account_rights.hpp"
#include "platform/entry_writers.hpp"
#include "platform/os_users.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::test::LocalAccount;
using velk::test::TempDir;
using velk::test::write_file;

// An access list's value as the kernel keeps it.
std::string acl_value(const std::vector<AclEntry>& entries, std::uint32_t version = 2) {
    std::string out;
    // Writes the low `bytes` bytes of v, least significant first, whatever the host's own byte
    // order: put(2, 4) gives 02 00 00 00.
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(version, 4);
    // An entry takes 2 + 2 + 4 = 8 bytes after the 4-byte version, so the five entries of the
    // first test below make 4 + 5 * 8 = 44 bytes.
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// The id, all bits set, of entries that name nobody in particular (owner, owning group, mask,
// other). Only ACL_USER and ACL_GROUP entries carry a real uid or gid.
constexpr std::uint32_t kNoId = 0xffffffff;

// A round trip: what acl_value encodes must come back in the same order with tag, permission bits
// and id unchanged. Malformed values must give no list at all, not a partial one.
TEST(AccessAcl, ReadsTheKernelsEntriesAndNothingElse) {
    const std::vector<AclEntry> entries{{ACL_USER_OBJ, 6, kNoId},
                                        {ACL_USER, 6, 1234},
                                        {ACL_GROUP_OBJ, 4, kNoId},
                                        {ACL_MASK, 6, kNoId},
                                        {ACL_OTHER, 4, kNoId}};
    auto parsed = parse_access_acl(acl_value(entries));
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ((*parsed)[i].tag, entries[i].tag) << i;
        EXPECT_EQ((*parsed)[i].perm, entries[i].perm) << i;
        EXPECT_EQ((*parsed)[i].id, entries[i].id) << i;
    }
    // The entries are the same as above and only the version differs, so the version alone must be
    // enough to refuse the value.
    EXPECT_FALSE(parse_access_acl(acl_value(entries, 1)));
    // Eleven bytes are the 4-byte version and 7 of the first entry's 8: an entry cut short must
    // not be read.
    EXPECT_FALSE(parse_access_acl(acl_value(entries).substr(0, 11)));
    // An empty value lacks even the version and is refused, while a version with no entries after
    // it is a valid, empty list. Callers have to tell the two apart, hence the optional.
    EXPECT_FALSE(parse_access_acl(""));
    EXPECT_TRUE(parse_access_acl(acl_value({})));
}

class EntryWriters : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // On failure `why` holds the reason. GTEST_SKIP then leaves SetUp and the test body does
        // not run, so the tests may use account_ without checking it.
        account_ = LocalAccount::create("ew", why);
        if (!account_) GTEST_SKIP() << why;
        // Mode 0711: other accounts may pass through the folder but neither list it nor write in
        // it, so a writer that a test finds comes from what the test made, not from the folder
        // around it.
        fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // A file of root's made by `shape`, and who other_writer says may change it.
    std::optional<std::string> writer_of(const std::function<void(const fs::path&)>& shape,
                                         const std::vector<uid_t>& trusted = {}) {
        // A new name for each call (f0, f1, ...), so that no owner, mode or access list is left
        // over from an earlier case.
        const fs::path file = dir_.path() / ("f" + std::to_string(made_++));
        write_file(file, "x");
        // Sets the mode exactly, whatever the umask made of it, before `shape` runs. A shape
        // therefore states only how its file differs from root's 0644.
        fs::permissions(file, fs::perms(0644));
        shape(file);
        // Read after `shape`, so that it shows the new owner and mode. The path is handed over as
        // well because a stat result does not contain the access list.
        struct stat st {};
        EXPECT_EQ(::lstat(file.c_str(), &st), 0);
        return other_writer(file.string(), st, trusted);
    }
    void set_acl(const fs::path& file, const std::vector<AclEntry>& entries) {
        const std::string value = acl_value(entries);
        // Setting the list also rewrites the mode: its group bits then show the mask. A 0644 file
        // given a mask of 6 reads as 0664 even if its owning group may only read. A failed
        // assertion here leaves only this helper; the test itself goes on.
        ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
            << "no access lists here: " << std::strerror(errno);
    }

    TempDir dir_;
    std::unique_ptr<LocalAccount> account_;
    int made_ = 0;
};

// The account's own group is the only group it belongs to: its members are the account alone.
TEST_F(EntryWriters, OwnerGroupOtherAndAccessListAreEachAWriter) {
    const std::string name = account_->name();
    // The expected wording names the group first and its members in parentheses. Both are the same
    // word here because the group bears the account's name.
    const std::string its_group = "the members of group " + name + " (" + name + ")";
    const uid_t uid = account_->uid();
    const gid_t gid = account_->gid();
    // `trusted` lists uids that do not count as other writers, and `writer` is the exact text
    // expected, or nullopt when nobody but root and those uids may write.
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> shape;
        std::vector<uid_t> trusted;
        std::optional<std::string> writer;
    };
    // Makes a shape from a mode. The inner lambda copies `mode`, since it is called long after the
    // outer one has returned.
    const auto chmod = [](mode_t mode) { return [mode](const fs::path& f) { ::chmod(f.c_str(), mode); }; };
    const auto group_writable = [&](const fs::path& f) {
        ASSERT_EQ(::chown(f.c_str(), 0, gid), 0);
        ::chmod(f.c_str(), 0664);
    };
    // Mostly pairs that differ in one thing, such as the mode, the trusted uids or the mask, so a
    // failing row points at the rule that broke.
    const Case cases[] = {
        {"root's, 0644", chmod(0644), {}, std::nullopt},
        {"root's, 0666", chmod(0666), {}, "every account"},
        {"the account's",
         [&](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), uid, gid), 0); },
         {},
         "its owner " + name},
        {"the account's, trusted",
         [&](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), uid, gid), 0); },
         {uid},
         std::nullopt},
        {"its group's, 0664", group_writable, {}, its_group},
        {"its group's, 0664, its only member trusted", group_writable, {uid}, std::nullopt},
        {"its group's, 0644", [&](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), 0, gid), 0); }, {}, std::nullopt},
        {"listed user",
         [&](const fs::path& f) {
             // The account's 6 limited by the mask 6 leaves 6, which has the write bit (2). The
             // owning group has only 4, so the account is named and the group is not, although the
             // mode now shows 0664.
             set_acl(f, {{ACL_USER_OBJ, 6, kNoId},
                         {ACL_USER, 6, uid},
                         {ACL_GROUP_OBJ, 4, kNoId},
                         {ACL_MASK, 6, kNoId},
                         {ACL_OTHER, 4, kNoId}});
         },
         {},
         name + ", whom its access list lets write"},
        {"listed user, masked",
         [&](const fs::path& f) {
             // The same entry under a mask of 4: 6 & 4 = 4 has no write bit left, so listing the
             // account gives it no way to write.
             set_acl(f, {{ACL_USER_OBJ, 6, kNoId},
                         {ACL_USER, 6, uid},
                         {ACL_GROUP_OBJ, 4, kNoId},
                         {ACL_MASK, 4, kNoId},
                         {ACL_OTHER, 4, kNoId}});
         },
         {},
         std::nullopt},
        {"listed group",
         [&](const fs::path& f) {
             // A named group is subject to the mask too: 6 & 6 = 6 lets its members write, though
             // the file still belongs to root's group.
             set_acl(f, {{ACL_USER_OBJ, 6, kNoId},
                         {ACL_GROUP_OBJ, 4, kNoId},
                         {ACL_GROUP, 6, gid},
                         {ACL_MASK, 6, kNoId},
                         {ACL_OTHER, 4, kNoId}});
         },
         {},
         its_group + ", whom its access list lets write"},
        {"owning group through the list",
         [&](const fs::path& f) {
             // Here the group is the file's own, so its right comes from ACL_GROUP_OBJ (6 & 6 =
             // 6). The listed user may only read, and the expected text therefore lacks the access
             // list ending.
             ASSERT_EQ(::chown(f.c_str(), 0, gid), 0);
             set_acl(f, {{ACL_USER_OBJ, 6, kNoId},
                         {ACL_USER, 4, uid},
                         {ACL_GROUP_OBJ, 6, kNoId},
                         {ACL_MASK, 6, kNoId},
                         {ACL_OTHER, 4, kNoId}});
         },
         {},
         its_group},
    };
    for (const auto& c : cases) EXPECT_EQ(writer_of(c.shape, c.trusted), c.writer) << c.what;
}

TEST_F(EntryWriters, GroupMembersAreThoseOfTheirOwnGroupAndThoseListed) {
    // The whole vector is compared, so a uid listed twice or an additional member would fail as
    // well.
    EXPECT_EQ(group_member_uids(account_->gid()), std::vector<uid_t>{account_->uid()});
    EXPECT_EQ(group_name(account_->gid()), account_->name());
    EXPECT_EQ(account_name(account_->uid()), account_->name());
}

// Where on the way to a path another account could change what git would read there.
TEST_F(EntryWriters, AWayIsChangedThroughAnEntryItsFolderOrWhereItWouldBeMade) {
    const uid_t uid = account_->uid();
    const gid_t gid = account_->gid();
    const fs::path root = dir_.path();
    // Each shape builds its own tree and returns the path to ask about. All of them share one
    // temporary folder, so every row needs folder names of its own.
    struct Case {
        std::string what;
        std::function<fs::path()> shape;    // the path asked about
        std::optional<fs::path> at;         // where another account than root could change it
        std::optional<fs::path> beside_it;  // where one but root and the account could
    };
    // create_directory is subject to the umask, which could take write bits away (0777 under 022
    // becomes 0755), so the mode is set again explicitly, sticky bit included.
    const auto folder = [&](const std::string& name, mode_t mode) {
        const fs::path f = root / name;
        fs::create_directory(f);
        ::chmod(f.c_str(), mode);
        return f;
    };
    const Case cases[] = {
        {"root's file in root's folder",
         [&] {
             write_file(folder("a", 0755) / "config", "x");
             return root / "a" / "config";
         },
         std::nullopt, std::nullopt},
        {"root's file in a group-writable folder",
         [&] {
             // Only the account is in this group. Asked for root, the folder is where the path can
             // be changed; asked for the account, no one else is left, so nothing is found.
             const fs::path f = folder("b", 0775);
             ::chown(f.c_str(), 0, gid);
             write_file(f / "config", "x");
             return f / "config";
         },
         root / "b", std::nullopt},
        {"root's file in a sticky folder all may write",
         [&] {
             // The sticky bit keeps accounts from removing or renaming entries they do not own, so
             // root's existing file stays put. In the next row the file does not exist yet and
             // anyone could create it first, so the folder is reported.
             write_file(folder("c", 01777) / "config", "x");
             return root / "c" / "config";
         },
         std::nullopt, std::nullopt},
        {"a missing file in a sticky folder all may write", [&] { return folder("d", 01777) / "config"; }, root / "d",
         root / "d"},
        {"a missing file under missing folders of root's", [&] { return folder("e", 0755) / "x" / "y"; }, std::nullopt,
         std::nullopt},
        {"a file under the account's folder",
         [&] {
             // The file stays root's, but whoever owns its folder can remove it and put another
             // there, so the folder is the entry expected.
             const fs::path f = folder("f", 0755);
             write_file(f / "config", "x");
             ::chown(f.c_str(), uid, gid);
             return f / "config";
         },
         root / "f", std::nullopt},
        {"a file through the account's link",
         [&] {
             // lchown changes the owner of the link itself, not of the folder it leads to, so the
             // link is the only thing on this path that is not root's.
             write_file(folder("g", 0755) / "config", "x");
             fs::create_symlink(root / "g", root / "g-link");
             ::lchown((root / "g-link").c_str(), uid, gid);
             return root / "g-link" / "config";
         },
         root / "g-link", std::nullopt},
        {"root's file two folders below one every account may write",
         [&] {
             // Write access to `i` is enough to rename `x` with everything below it and put
             // another `x` there, so every folder on the way counts, not just the file's parent.
             const fs::path f = folder("i", 0777);
             fs::create_directories(f / "x" / "y");
             write_file(f / "x" / "y" / "config", "x");
             return f / "x" / "y" / "config";
         },
         root / "i", root / "i"},
        {"root's file through root's link in a folder every account may write",
         [&] {
             // Link and target both belong to root, but anyone may replace the link inside `k`, so
             // the folder holding a link has to be checked as well as the folder it leads to.
             write_file(folder("j", 0755) / "config", "x");
             fs::create_symlink(root / "j", folder("k", 0777) / "link");
             return root / "k" / "link" / "config";
         },
         root / "k", root / "k"},
        {"a file through root's link to a folder the account may write",
         [&] {
             // The link and its folder are root's; the weak spot lies behind the link. The entry
             // expected is the real folder `h`, not the path as spelled through `h-link`.
             const fs::path f = folder("h", 0777);
             write_file(f / "config", "x");
             fs::create_symlink(f, root / "h-link");
             return root / "h-link" / "config";
         },
         root / "h", root / "h"},
    };
    // Reduces a finding to its path, so that one comparison covers both finding nothing and
    // finding the wrong place.
    const auto entry = [](const std::optional<OtherControl>& found) {
        return found ? std::optional<fs::path>(found->entry) : std::nullopt;
    };
    for (const auto& c : cases) {
        // Called once per case: both questions below are about the same tree, first with root
        // alone left out of account, then with root and the account.
        const fs::path path = c.shape();
        EXPECT_EQ(entry(controlled_beside(path, 0)), c.at) << c.what;
        EXPECT_EQ(entry(controlled_beside(path, uid)), c.beside_it) << c.what << ", run as the account";
    }
}

}  // namespace
}  // namespace velk::platform
