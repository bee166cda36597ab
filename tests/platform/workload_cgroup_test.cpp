/*
 * Checks by a table how an id becomes part of a cgroup's name, and that placing a process reports
 * false where no cgroup is delegated.
 */
#include "platform/workload_cgroup.hpp"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

TEST(WorkloadCgroup, NamePartTable) {
    // Letters are lowered, a run of unfit characters becomes one dash, outer dashes go, and 64
    // characters are kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pty-123-1", "pty-123-1"},
        {"Session_ABC", "session_abc"},
        {"a  b//c", "a-b-c"},
        {"--x--", "x"},
        {"", "shared"},
        {"!!!", "shared"},
        {"caf\u00e9-1", "caf-1"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {"0123e4567-e89b-12d3-a456-426614174000", "0123e4567-e89b-12d3-a456-426614174000"},
    };
    for (const auto& [id, part] : cases) EXPECT_EQ(workload_name_part(id), part) << id;
}

TEST(WorkloadCgroup, WithoutDelegationNothingHappens) {
    if (delegated_cgroup()) GTEST_SKIP() << "this machine delegates a cgroup to the test";
    EXPECT_FALSE(place_in_workload_cgroup(static_cast<std::uint32_t>(::getpid()), "x"));
}

}  // namespace
}  // namespace velk::platform
