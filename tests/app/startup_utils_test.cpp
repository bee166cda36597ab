// Start-up utilities: secrets, verbatim paths, directory creation.
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/app/exe_info.hpp"
#include "daemon/app/startup_utils.hpp"
#include "support/test_support.hpp"
#include "util/sha256.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(StartupUtils, HexSecretsAre64LowerHexDigitsAndDiffer) {
    auto a = generate_hex_secret(), b = generate_hex_secret();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(StartupUtils, StripsOnlyALeadingVerbatimPrefix) {
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Users").string(), "C:\\Users");
    EXPECT_EQ(strip_verbatim_prefix("C:\\Users").string(), "C:\\Users");
    EXPECT_EQ(strip_verbatim_prefix("\\\\?").string(), "\\\\?");
    EXPECT_EQ(strip_verbatim_prefix("/home/x").string(), "/home/x");
}

TEST(StartupUtils, CreateDirReportsAbsolutePathOrError) {
    TempDir dir;
    auto existing = create_dir_or_error(dir.path().string());
    EXPECT_TRUE(existing.created);
    EXPECT_EQ(existing.text, dir.path().string());
    auto nested = create_dir_or_error((dir.path() / "a" / "b").string());
    EXPECT_TRUE(nested.created);
    EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
    write_file(dir.path() / "file", "x");
    auto below_file = create_dir_or_error((dir.path() / "file" / "sub").string());
    EXPECT_FALSE(below_file.created);
    EXPECT_EQ(below_file.text.rfind("failed to create directory: ", 0), 0u) << below_file.text;
}

TEST(StartupUtils, CreateDirMakesRelativePathsAbsolute) {
    TempDir dir;
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto r = create_dir_or_error("rel/dir");
    fs::current_path(cwd);
    EXPECT_TRUE(r.created);
    EXPECT_EQ(r.text, (dir.path() / "rel/dir").string());
}

TEST(StartupUtils, PtyNamesCountUpPerProcess) {
    auto a = unique_pty_name(), b = unique_pty_name();
    std::string prefix = "pty-" + std::to_string(::getpid()) + "-";
    ASSERT_EQ(a.rfind(prefix, 0), 0u);
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(StaleCopySweep, ReplacesDifferingCopiesAndLeavesIdenticalOnes) {
    TempDir dir;
    auto running = dir.path() / "velkd";
    write_file(running, "fresh build");
    auto stale = dir.path() / "a" / "velkd";
    auto same = dir.path() / "b" / "velkd";
    fs::create_directories(stale.parent_path());
    fs::create_directories(same.parent_path());
    write_file(stale, "old build");
    write_file(fs::path(stale.string() + ".old"), "leftover aside");
    write_file(same, "fresh build");
    auto same_time = fs::last_write_time(same);
    sweep_stale_daemon_copies(running, {dir.path() / "missing" / "velkd", stale, same, running});
    EXPECT_EQ(read_file(stale), "fresh build");
    EXPECT_FALSE(fs::exists(stale.string() + ".old"));
    EXPECT_EQ(fs::last_write_time(same), same_time);
    EXPECT_EQ(read_file(running), "fresh build");
}

TEST(StaleCopySweep, UnreadableRunningExecutableEndsTheSweep) {
    TempDir dir;
    auto stale = dir.path() / "velkd";
    write_file(stale, "old");
    sweep_stale_daemon_copies(dir.path() / "no-such-exe", {stale});
    EXPECT_EQ(read_file(stale), "old");
}

TEST(ExeInfo, StaleBackupBesideTheExecutableIsRemoved) {
    TempDir dir;
    auto exe = dir.path() / "velkd";
    write_file(fs::path(exe.string() + ".old"), "previous version");
    remove_stale_binary_backup(exe);
    EXPECT_FALSE(fs::exists(exe.string() + ".old"));
    remove_stale_binary_backup(exe);  // nothing there: nothing happens
}

TEST(ExeInfo, HashIsTheRunningExecutablesSha256AndIsKeptForTheSameFile) {
    TempDir dir;
    const auto cache = dir.path() / kExeDigestCacheName;
    EXPECT_EQ(cached_exe_sha256(cache), std::nullopt);
    auto hash = current_exe_sha256(cache);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(hash, sha256_hex(read_file("/proc/self/exe")));
    EXPECT_EQ(cached_exe_sha256(cache), hash);
    EXPECT_EQ(build_date_text(), "2026-08-14T19:05:32Z");

    // What was kept for another file, or is no digest, is not taken for this one's.
    const std::string kept = read_file(cache);
    const std::string identity = kept.substr(0, kept.size() - 65);
    const std::string other_file = "1" + kept;  // another device
    std::string touched = kept;
    char& last_digit = touched[identity.size() - 2];  // of the change time, the last field
    last_digit = last_digit == '1' ? '2' : '1';
    for (const std::string& text :
         {std::string(), other_file, touched, identity + std::string(64, 'G') + "\n",
          identity + hash->substr(1) + "0\n" + "x", identity + *hash + " ", identity + std::string(64, 'A') + "\n"}) {
        SCOPED_TRACE(text);
        write_file(cache, text);
        EXPECT_EQ(cached_exe_sha256(cache), std::nullopt);
    }
}

}  // namespace
}  // namespace velk
