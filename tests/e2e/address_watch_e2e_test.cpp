// A real velkd in a network namespace of the test's own: an address added to or removed from
// an interface there shows in get_local_addresses without waiting for the periodic pass.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
using Addresses = std::vector<std::string>;

// The addresses the daemon lists; "<none>" when it gave no list.
Addresses local_addresses(TypedClient& c) {
    c.send(wire::ClientMessage(wire::ClientMessage::Kind::GetLocalAddresses));
    auto reply = c.next<wire::server_message::LocalAddresses>({}, 30s);
    return reply ? reply->addresses : Addresses{"<none>"};
}
std::string text_of(const Addresses& a) {
    std::string out;
    for (const auto& s : a) out += s + " ";
    return out;
}

class AddressWatchE2e : public DaemonTest {};

TEST_F(AddressWatchE2e, AddressChangesInTheNamespaceArePickedUp) {
    // Everything below happens in a namespace that only this process (and its daemon) sees.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    ASSERT_TRUE(run_shell("ip link set lo up"));

    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    TypedClient c(daemon->port(), kTestToken);
    EXPECT_EQ(local_addresses(c), Addresses{});

    ASSERT_TRUE(run_shell("ip addr add 10.77.0.5/24 dev lo && ip addr add 192.168.77.9/24 dev lo"));
    Addresses seen;
    ASSERT_TRUE(wait_until(
        [&] {
            seen = local_addresses(c);
            return seen == Addresses{"10.77.0.5", "192.168.77.9"};
        },
        30s))
        << text_of(seen);
    // The list is replaced before the change is logged; the periodic pass is ten minutes away.
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("local addresses changed") != std::string::npos; }, 30s));

    ASSERT_TRUE(run_shell("ip addr del 10.77.0.5/24 dev lo"));
    ASSERT_TRUE(wait_until(
        [&] {
            seen = local_addresses(c);
            return seen == Addresses{"192.168.77.9"};
        },
        30s))
        << text_of(seen);
}

}  // namespace
}  // namespace velk::test
