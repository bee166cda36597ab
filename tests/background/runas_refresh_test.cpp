// The helper beside the daemon is made to hold the daemon's image: written when missing,
// replaced when different (stale backups go), left alone when current.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "daemon/app/runas_refresh.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

TEST(RunasRefresh, HelperEndsUpHoldingTheImage) {
    const std::string image_text = "#!/bin/sh\necho helper v2\n";
    const std::span<const unsigned char> image(reinterpret_cast<const unsigned char*>(image_text.data()),
                                               image_text.size());
    struct Case {
        const char* name;
        std::optional<std::string> before;
        bool stale_backup;
    };
    for (const auto& c : {Case{"missing", std::nullopt, false}, Case{"older", "#!/bin/sh\necho v1\n", true},
                          Case{"same size, other bytes", std::string(image_text.size(), 'x'), false},
                          Case{"current", image_text, false}}) {
        test::TempDir dir;
        const auto exe = dir.path() / "velkd";
        const auto helper = dir.path() / "velk-runas";
        const auto backup = dir.path() / "velk-runas.old";
        if (c.before) test::write_file(helper, *c.before);
        if (c.stale_backup) test::write_file(backup, "stale");
        struct stat before {};
        ::stat(helper.c_str(), &before);

        refresh_runas_helper(image, exe);

        EXPECT_EQ(test::read_file(helper), image_text) << c.name;
        EXPECT_FALSE(fs::exists(backup)) << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(helper.c_str(), &after), 0);
        if (c.before == image_text) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "a current helper is not rewritten";
        } else {
            EXPECT_TRUE(after.st_mode & S_IXUSR) << c.name;
        }
    }
}

TEST(RunasRefresh, WithoutAnExecutablePathNothingHappens) {
    const unsigned char byte = 1;
    refresh_runas_helper({&byte, 1}, std::nullopt);
    refresh_runas_helper({}, fs::path("/nonexistent/velkd"));
    EXPECT_FALSE(fs::exists("/nonexistent/velk-runas"));
}

}  // namespace
}  // namespace velk
