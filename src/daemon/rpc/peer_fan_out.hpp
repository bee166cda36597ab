#pragma once
// Asking every connected peer the same forwarded request at once, for the reads that gather
// the whole cluster's answer on the client's node.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
}

namespace velk::rpc {

// One peer's answer (the JSON array of its replies), or why there is none.
struct PeerAnswer {
    Uuid peer;
    std::optional<std::string> payload;
    std::string error;
};

// Sends `payload` to each of `peers` concurrently, each bounded by the forward time-out and given
// up as soon as its link drops, and yields their answers in the order of `peers` once all have
// answered or failed.
boost::asio::awaitable<std::vector<PeerAnswer>> ask_peers(std::shared_ptr<ClusterLink> cluster, std::vector<Uuid> peers,
                                                          std::string payload);

}  // namespace velk::rpc
