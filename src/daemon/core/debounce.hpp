#pragma once
// A quiet window over change signals: after a signal, `on_quiet` runs once no further signal has
// arrived for `window` (each signal restarts the window). Signals may come from any thread;
// `on_quiet` runs on the given executor.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace velk {

class Debounce {
public:
    Debounce(boost::asio::any_io_executor executor, std::chrono::milliseconds window, std::function<void()> on_quiet);
    ~Debounce();  // calls stop()
    Debounce(const Debounce&) = delete;
    Debounce& operator=(const Debounce&) = delete;

    void notify();
    // No `on_quiet` starts after this returns; one already running finishes.
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velk
