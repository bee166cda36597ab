#pragma once
// The coroutines a tunnel object runs (an endpoint's or the relay's loops, a connection's pumps):
// none outlives its owner unnoticed. cancel() ends every one (each on its own executor, between
// steps) and starts no more; running() counts those not yet ended.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace velk::tunnel {

class TunnelTasks {
public:
    TunnelTasks();
    // Cancels what still runs.
    ~TunnelTasks();
    TunnelTasks(const TunnelTasks&) = delete;
    TunnelTasks& operator=(const TunnelTasks&) = delete;

    // False once cancelled: `task` never runs.
    bool spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);
    void cancel();
    std::size_t running() const;

private:
    struct Task;
    struct State;
    struct Finish;
    std::shared_ptr<State> state_;
};

}  // namespace velk::tunnel
