#pragma once
// One cluster member on loopback whose peer port a test speaks to as scripted peers.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>

#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {

inline constexpr const char* kPeerPortToken = "peer-port-token";
inline constexpr const char* kPeerPortClusterToken = "peer-port-cluster-token";

class PeerPortTest : public ::testing::Test {
protected:
    void start(VelkdProcess::Options opts = {}) {
        peer_port = free_loopback_port();
        opts.extra_config += std::string("token = \"") + kPeerPortToken +
                             "\"\n[cluster]\npeer_port = " + std::to_string(peer_port) + "\ncluster_token = \"" +
                             kPeerPortClusterToken + "\"\n";
        daemon = std::make_unique<VelkdProcess>(dir.path(), opts);
        daemon->start();
        ASSERT_TRUE(daemon->wait_healthy()) << daemon->stderr_text();
    }
    void TearDown() override {
        if (HasFailure() && daemon) {
            daemon->print_stderr_tail(8000);
        }
    }
    // The member's count of connected peers.
    int connected() const { return peers_connected(*daemon, kPeerPortToken); }
    // How often the member's log holds `line`.
    std::size_t logged(const std::string& line) const {
        const auto log = daemon->stderr_text();
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    }

    TempDir dir;
    int peer_port = 0;
    std::unique_ptr<VelkdProcess> daemon;
};

}  // namespace velk::test
