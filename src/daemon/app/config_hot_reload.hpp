#pragma once
// Starts following config.toml for the running daemon: the reloaded record replaces the shared
// one, peer addresses reach the rate limiter. A hang-up reloads it too. Null when hot reload
// cannot run.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace velk {

class ConfigWatcher;
class HangupReload;
namespace rpc {
struct DaemonState;
}

// The watcher, and the hang-ups that reload through it until it goes.
class ConfigHotReload {
public:
    ConfigHotReload(std::unique_ptr<ConfigWatcher> watcher, HangupReload& hangup);
    ~ConfigHotReload();
    ConfigHotReload(const ConfigHotReload&) = delete;
    ConfigHotReload& operator=(const ConfigHotReload&) = delete;

private:
    std::unique_ptr<ConfigWatcher> watcher_;
    HangupReload& hangup_;
};

std::unique_ptr<ConfigHotReload> start_config_hot_reload(std::shared_ptr<rpc::DaemonState> state,
                                                         boost::asio::any_io_executor executor, HangupReload& hangup);

}  // namespace velk
