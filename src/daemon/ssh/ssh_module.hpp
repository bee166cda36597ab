#pragma once
// Saved SSH connections and credentials: their requests, and at start-up a usable cluster SSH key.
#include <memory>

#include "daemon/core/daemon_module.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::ssh {

std::unique_ptr<DaemonModule> make_ssh_module();

// Gives a node whose ssh_secret_key is missing or empty a generated one, saved in config.toml
// before anything is sealed with it, and moves secrets sealed under the empty key to it.
boost::asio::awaitable<void> ensure_ssh_secret_key(std::shared_ptr<DaemonContext> state);

}  // namespace velk::ssh
