#pragma once
// A running PTY session for tests: collects its output and exit code.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/pty/pty_backend.hpp"
#include "support/test_support.hpp"

namespace velk::test {

// The event loop of the terminals a test program starts: one thread, for the program's life.
boost::asio::any_io_executor pty_test_loop();

struct PtyCapture {
    std::mutex mutex;
    std::string output;
    std::size_t chunks = 0;
    std::size_t largest_chunk = 0;
    bool all_valid_utf8 = true;
    std::optional<std::optional<std::int32_t>> exit;  // set once the end was reported

    std::string text() {
        std::lock_guard lock(mutex);
        return output;
    }
    bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
    bool exited() {
        std::lock_guard lock(mutex);
        return exit.has_value();
    }
    std::optional<std::int32_t> exit_code() {
        std::lock_guard lock(mutex);
        return exit ? *exit : std::nullopt;
    }
};

struct RunningPty {
    std::shared_ptr<PtyCapture> capture = std::make_shared<PtyCapture>();
    std::optional<pty::PtyHandle> handle;
    // Output taken as the daemon takes it: what is already waiting, handed over together.
    bool batched = false;

    // Spawns `command` in `working_dir` (default: /tmp) and watches its end.
    void start(const std::string& command, std::vector<std::string> args = {}, pty::EnvMap env = {},
               std::uint16_t rows = 24, std::uint16_t cols = 80, std::string working_dir = "/tmp");
    bool wait_for_output(const std::string& needle, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        return wait_until([&] { return capture->contains(needle); }, deadline);
    }
    bool wait_for_exit(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        return wait_until([&] { return capture->exited(); }, deadline);
    }
    void type(const std::string& text) { handle->input_tx().push(text); }
    ~RunningPty();
};

}  // namespace velk::test
