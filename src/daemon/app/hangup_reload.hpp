#pragma once
// SIGHUP reloads config.toml, as an edit of the file does. The handler is installed before the
// instance lock is taken and removed after it is released: a hang-up never ends the daemon
// (the default action would, leaving its lock and database files behind).
#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

namespace velk {

class TaskScope;

class HangupReload {
public:
    explicit HangupReload(boost::asio::any_io_executor executor);
    ~HangupReload();
    HangupReload(const HangupReload&) = delete;
    HangupReload& operator=(const HangupReload&) = delete;

    // What a hang-up runs, on the executor; empty: hang-ups are logged and otherwise ignored.
    // Returns once a reload in progress has finished.
    void set_reload(std::function<void()> reload);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    // The hang-up loop, ended with this.
    std::unique_ptr<TaskScope> tasks_;
};

// Until a HangupReload exists, a hang-up does nothing. Programs the daemon starts still get the
// default action (a handler, unlike an ignored signal, does not survive exec).
void ignore_hangup_until_handled();

}  // namespace velk
