/*
 * Stands in for a real host in tests: its coroutines finish without suspending and keep no state,
 * so calls may come in any order.
 */
#pragma once
// A node host with nothing behind it: every peer message is taken and answered empty.

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/cluster/parts/node_host.hpp"
#include "util/awaitable.hpp"

namespace velk::cluster::parts_test {

class QuietHost : public NodeHost {
public:
    boost::asio::awaitable<void> replicated_change(wire::StateMutation) override { co_return; }
    boost::asio::awaitable<void> forwarded_mutation(Uuid, wire::StateMutation) override { co_return; }
    boost::asio::awaitable<void> snapshot_applied(SnapshotReport) override { co_return; }
    // An empty JSON array, not an empty string, so the reply still parses as JSON.
    boost::asio::awaitable<std::string> serve_forwarded_request(Uuid, std::string) override { co_return "[]"; }
    // Returns without calling the relay, so no start, chunk or resync comes from here.
    boost::asio::awaitable<void> stream_session_output(Uuid, std::optional<std::uint64_t>, OutputRelay) override {
        co_return;
    }
    boost::asio::awaitable<void> peer_pty_input(Uuid, std::string, std::string) override { co_return; }
    wire::NodeMetadata metadata() override { return {}; }
};

}  // namespace velk::cluster::parts_test
