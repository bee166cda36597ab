#pragma once
// The background loops a module started, stopped together at shutdown. Each loop is cancelled
// at its next wait; a loop must catch and log its own errors to keep running.
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "daemon/core/task_scope.hpp"
#include "util/awaitable.hpp"

namespace velk {

class LoopSet {
public:
    LoopSet() = default;
    ~LoopSet() { stop_all(); }
    LoopSet(const LoopSet&) = delete;
    LoopSet& operator=(const LoopSet&) = delete;

    void spawn(boost::asio::any_io_executor executor, boost::asio::awaitable<void> loop);
    void stop_all();

private:
    std::unique_ptr<TaskScope> loops_ = std::make_unique<TaskScope>();
};

}  // namespace velk
