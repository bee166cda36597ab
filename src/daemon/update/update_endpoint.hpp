#pragma once
// Moves a configured update endpoint off a former distribution host, once per start, but only
// after the current host has answered with a manifest.
#include "util/awaitable.hpp"

#include <memory>

namespace velk {
class SharedConfig;
}

namespace velk::update {

// Every outcome is logged or silent; a failure leaves the configuration as it was, in memory and
// on disk, and the next start tries again.
boost::asio::awaitable<void> migrate_update_endpoint(std::shared_ptr<SharedConfig> config);

}  // namespace velk::update
