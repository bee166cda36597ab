// Children started from the bare thread copy the standard streams only, however many
// descriptors the process holds.
#include "platform/bare_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace velk::platform {
namespace {

TEST(BareDescriptors, TheThreadSeesOnlyTheStandardStreams) {
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int open_there = -1;
    bool streams_there = false;
    int opened_there = -1;
    run_with_bare_descriptors([&] {
        open_there = 0;
        for (int fd : held) open_there += ::fcntl(fd, F_GETFD) != -1;
        streams_there = ::fcntl(0, F_GETFD) != -1 && ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1;
        opened_there = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    });
    EXPECT_EQ(open_there, 0);
    EXPECT_TRUE(streams_there);
    // What it opens stays there, numbered as in a table of its own.
    EXPECT_EQ(opened_there, 3);
    for (int fd : held) ::close(fd);
    run_with_bare_descriptors([&] { ::close(opened_there); });
}

}  // namespace
}  // namespace velk::platform
