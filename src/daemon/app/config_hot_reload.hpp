#pragma once
// Starts following config.toml for the running daemon: the reloaded record replaces the shared
// one, peer addresses reach the rate limiter. Null when hot reload cannot run.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace velk {

class ConfigWatcher;
struct DaemonState;

std::unique_ptr<ConfigWatcher> start_config_hot_reload(std::shared_ptr<DaemonState> state,
                                                       boost::asio::any_io_executor executor);

}  // namespace velk
