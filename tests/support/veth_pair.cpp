/*
 * Sets up two network namespaces joined by a veth pair by running `ip` commands through the shell.
 * The constructor makes namespaces, link, addresses and link state in that order, because each
 * command names something an earlier one made; the destructor deletes the namespaces. A test moves
 * a thread into one end with enter().
 */
#include "support/veth_pair.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace velk::test {

namespace {

// The fatal assertions of gtest need a function returning void, so they can't stand in the
// constructor itself. A failure returns from here and the constructor goes on.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

bool VethPair::possible(std::string& why) {
    if (::geteuid() != 0) {
        why = "making network namespaces needs root";
        return false;
    }
    const std::string probe = "velkdp" + std::to_string(::getpid());
    const bool ok = std::system(("ip netns add " + probe + " 2>/dev/null").c_str()) == 0;
    std::system(("ip netns del " + probe + " 2>/dev/null").c_str());
    if (!ok) why = "`ip netns add` is refused here";
    return ok;
}

VethPair::VethPair(const std::string& subnet) : subnet_(subnet) {
    // A namespace's devices go some time after it: pairs of one process take names apart.
    static int made = 0;
    // Process 4711 makes 4711a, then 4711b. Linux allows 15 characters in a device name, hence the
    // short device prefixes.
    const auto id = std::to_string(::getpid()) + static_cast<char>('a' + made++ % 26);
    ns_a_ = "velkda" + id;
    ns_b_ = "velkdb" + id;
    device_a_ = "va" + id;
    device_b_ = "vb" + id;
    const std::string& va = device_a_;
    const std::string& vb = device_b_;
    run("ip netns add " + ns_a_);
    run("ip netns add " + ns_b_);
    run("ip link add " + va + " type veth peer name " + vb);
    run("ip link set " + va + " netns " + ns_a_);
    run("ip link set " + vb + " netns " + ns_b_);
    run("ip -n " + ns_a_ + " addr add " + address_a() + "/24 dev " + va);
    run("ip -n " + ns_b_ + " addr add " + address_b() + "/24 dev " + vb);
    for (const auto& [ns, dev] : {std::pair{ns_a_, va}, std::pair{ns_b_, vb}}) {
        run("ip -n " + ns + " link set lo up");
        run("ip -n " + ns + " link set " + dev + " up");
    }
}

VethPair::~VethPair() {
    // Deleting a namespace takes its veth end along, and a veth pair goes when either end does.
    std::system(("ip netns del " + ns_a_ + " 2>/dev/null").c_str());
    std::system(("ip netns del " + ns_b_ + " 2>/dev/null").c_str());
}

void VethPair::enter(const std::string& ns) {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns << ": " << std::strerror(errno);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(fd);
}

}  // namespace velk::test
