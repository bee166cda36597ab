#pragma once
// Keeps the node's local address list current: a fresh detection every 600 s, and at once when
// the kernel reports an address added or removed.

#include <memory>

#include "daemon/host/local_addrs.hpp"
#include "util/awaitable.hpp"

namespace velk {
class SharedConfig;
class LocalAddressList;
}  // namespace velk

namespace velk::background {

boost::asio::awaitable<void> local_address_watch_loop(std::shared_ptr<SharedConfig> config,
                                                      std::shared_ptr<LocalAddressList> list,
                                                      host::TailscaleStatusFn tailscale_status);

}  // namespace velk::background
