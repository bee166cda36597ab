#pragma once
// Saved SSH connections and credentials: their requests, and at start-up a usable cluster SSH key.
#include <memory>

#include "daemon/core/daemon_module.hpp"
#include "daemon/ssh/ssh_needs.hpp"

namespace velk::ssh {

std::unique_ptr<DaemonModule> make_ssh_module(NeedsOf<SshNeeds> needs);

// Gives a node whose ssh_secret_key is missing or empty a generated one, saved in config.toml
// before anything is sealed with it, and moves secrets sealed under the empty key to it.
boost::asio::awaitable<void> ensure_ssh_secret_key(std::shared_ptr<SshNeeds> state);

}  // namespace velk::ssh
