// A real velkd in a network namespace of the test's own: an address added to or removed from
// an interface there shows in get_local_addresses without waiting for the periodic pass.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;


std::string local_addresses(WsTestClient& c) {
    c.send_text(R"({"type":"get_local_addresses"})");
    return c.next_of_type("local_addresses", 30s).value_or("");
}

TEST(AddressWatchE2e, AddressChangesInTheNamespaceArePickedUp) {
    // Everything below happens in a namespace that only this process (and its daemon) sees.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    ASSERT_TRUE(run_shell("ip link set lo up"));

    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy());
    WsTestClient c(daemon.port(), kTestToken);
    EXPECT_EQ(local_addresses(c), R"({"type":"local_addresses","addresses":[]})");

    ASSERT_TRUE(run_shell("ip addr add 10.77.0.5/24 dev lo && ip addr add 192.168.77.9/24 dev lo"));
    std::string seen;
    ASSERT_TRUE(wait_until([&] {
        seen = local_addresses(c);
        return seen == R"({"type":"local_addresses","addresses":["10.77.0.5","192.168.77.9"]})";
    }, 30s)) << seen;
    // The list is replaced before the change is logged; the periodic pass is ten minutes away.
    EXPECT_TRUE(wait_until([&] { return daemon.stderr_text().find("local addresses changed") != std::string::npos; }, 30s));

    ASSERT_TRUE(run_shell("ip addr del 10.77.0.5/24 dev lo"));
    ASSERT_TRUE(wait_until([&] {
        seen = local_addresses(c);
        return seen == R"({"type":"local_addresses","addresses":["192.168.77.9"]})";
    }, 30s)) << seen;
}

}  // namespace
}  // namespace velk::test
