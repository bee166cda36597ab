/*
 * Builds a small LAN out of `ip` commands: a hub namespace with a bridge, and a namespace for each
 * host joined to it by a veth pair. The destructor deletes the namespaces, and their devices go
 * with them. A command that fails is recorded as a test failure and does not throw.
 */
#include "support/bridged_hosts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace velk::test {

namespace {

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

}  // namespace

BridgedHosts::BridgedHosts(int hosts, const std::string& subnet) : subnet_(subnet) {
    // A namespace's devices go some time after it: sets of one process take names apart.
    static int made = 0;
    // The second set made by process 1234 gets "1234b", and its host 0 the device "vh01234b".
    const auto id = std::to_string(::getpid()) + static_cast<char>('a' + made++ % 26);
    hub_ = "velkdh" + id;
    run("ip netns add " + hub_);
    run("ip -n " + hub_ + " link add br0 type bridge");
    run("ip -n " + hub_ + " link set br0 up");
    run("ip -n " + hub_ + " link set lo up");
    for (int i = 0; i < hosts; ++i) {
        const std::string ns = "velkd" + std::to_string(i) + "h" + id;
        const std::string inside = "vh" + std::to_string(i) + id;
        const std::string port = "vp" + std::to_string(i) + id;
        run("ip netns add " + ns);
        hosts_.push_back(ns);
        // Both ends start in the caller's namespace. The address comes after the move, because
        // changing namespace drops a device's addresses.
        run("ip link add " + inside + " type veth peer name " + port);
        run("ip link set " + inside + " netns " + ns);
        run("ip link set " + port + " netns " + hub_);
        run("ip -n " + hub_ + " link set " + port + " master br0");
        run("ip -n " + hub_ + " link set " + port + " up");
        run("ip -n " + ns + " addr add " + address(i) + "/24 dev " + inside);
        run("ip -n " + ns + " link set lo up");
        run("ip -n " + ns + " link set " + inside + " up");
    }
}

BridgedHosts::~BridgedHosts() {
    for (const auto& ns : hosts_) std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
    std::system(("ip netns del " + hub_ + " 2>/dev/null").c_str());
}

}  // namespace velk::test
