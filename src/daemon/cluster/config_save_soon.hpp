#pragma once
// config.toml written off the request path, for changes no client waits on (the peer identities
// learnt from the live links): the running configuration already holds them.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace velk {
struct DaemonContext;
}

namespace velk::cluster {

// Writes the running configuration once for any number of calls made while a write runs. A
// refused write is tried again (after `first_retry`, doubling up to a minute) until one is
// stored, so a change held in memory is not lost at the next restart; the first refusal of a run
// is logged at WARN, and the write that finally succeeds at INFO. Spawn it detached.
boost::asio::awaitable<void> save_config_soon(std::shared_ptr<DaemonContext> state,
                                              std::chrono::milliseconds first_retry = std::chrono::seconds(1));

}  // namespace velk::cluster
