/*
 * Runs terminals on one shared event loop and gathers what they print, and how they end, in a
 * mutex-guarded PtyCapture. start() wires the output callbacks and the exit watch to that capture,
 * and the waiting helpers poll it from the test's thread. Destruction kills a terminal whose end
 * was not yet reported, then waits for the report.
 */
#include "support/pty_session.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "term/utf8_holdback.hpp"

namespace velk::test {

boost::asio::any_io_executor pty_test_loop() {
    struct Loop {
        boost::asio::io_context io{1};
        // Keeps run() from returning while no terminal has work pending.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    };
    // Never freed: a terminal may still end after its test.
    static auto* loop = [] {
        auto* made = new Loop;
        std::thread([made] { made->io.run(); }).detach();
        return made;
    }();
    return loop->io.get_executor();
}

void RunningPty::start(const std::string& command, std::vector<std::string> args, pty::EnvMap env, std::uint16_t rows,
                       std::uint16_t cols, std::string working_dir) {
    pty::PtySpawnRequest req;
    req.command = command;
    req.args = std::move(args);
    req.working_dir = std::move(working_dir);
    req.env = std::move(env);
    req.rows = rows;
    req.cols = cols;
    req.executor = pty_test_loop();
    // The exit watch does not keep the capture alive; an end reported after it is gone is dropped.
    std::weak_ptr<PtyCapture> weak = capture;
    req.on_output = [capture = capture](std::string chunk) {
        std::lock_guard lock(capture->mutex);
        // A chunk that stops inside a character, such as after two of the three bytes of "€",
        // clears the flag for good.
        if (chunk.empty() || term::valid_utf8_prefix(chunk) != chunk.size()) capture->all_valid_utf8 = false;
        capture->output += chunk;
        ++capture->chunks;
        capture->largest_chunk = std::max(capture->largest_chunk, chunk.size());
    };
    if (batched) {
        // Chunks still pass one by one, so the counts mean the same in both modes.
        req.on_output_batch = [one = req.on_output](std::vector<std::string>& chunks) {
            for (auto& c : chunks) one(std::move(c));
        };
    }
    handle.emplace(pty::PtyHandle::spawn_pty(std::move(req)));
    pty::start_pty_exit_watch(handle->take_exit_watch(), [weak](std::optional<std::int32_t> code) {
        if (auto c = weak.lock()) {
            std::lock_guard lock(c->mutex);
            // Sets the outer optional even when `code` is empty, so exited() turns true for an end
            // without a code.
            c->exit = code;
        }
    });
}

RunningPty::~RunningPty() {
    if (handle && !capture->exited()) {
        pty::kill_pty_tree(*handle);
        wait_for_exit();
    }
}

}  // namespace velk::test
