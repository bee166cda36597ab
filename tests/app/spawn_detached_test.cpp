// The detached start used for the restart hand-off: own session, stdio on /dev/null.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/spawn.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

TEST(SpawnDetached, ChildRunsInItsOwnSessionWithNullStdio) {
    test::TempDir dir;
    auto out = dir.path() / "facts";
    platform::spawn_detached("/bin/sh",
                             {"-c",
                              "{ readlink /proc/$$/fd/0; readlink /proc/$$/fd/2; "
                              "cut -d' ' -f6 /proc/$$/stat; echo $$; } > '" +
                                  out.string() + ".tmp' && mv '" + out.string() + ".tmp' '" + out.string() + "'"});
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(out); }));
    auto facts = test::read_file(out);
    std::istringstream lines(facts);
    std::string in, err, sid, pid;
    lines >> in >> err >> sid >> pid;
    EXPECT_EQ(in, "/dev/null");
    EXPECT_EQ(err, "/dev/null");
    EXPECT_EQ(sid, pid);  // session leader
    EXPECT_NE(std::to_string(::getsid(0)), sid);
}

TEST(SpawnDetached, MissingExecutableIsReported) {
    EXPECT_THROW(platform::spawn_detached("/nonexistent/velkd", {}), std::system_error);
}

}  // namespace
}  // namespace velk
