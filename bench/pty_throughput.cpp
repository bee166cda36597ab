// PTY output throughput through the terminal's event loop into a ring-like consumer, with 1 and
// 50 busy terminals, and the memory an idle `sh` session costs the daemon.
//   velk_bench_pty_throughput [MiB per single run] [MiB per terminal with 50]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/pty/pty_backend.hpp"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

// Stands in for the session's output ring: sequence, append under a lock, evict past 4 MiB.
struct Ring {
    // Guards frames, bytes and seq. received stays outside it, so the total can be read without
    // the lock.
    std::mutex mutex;
    std::deque<std::pair<std::uint64_t, std::string>> frames;
    std::size_t bytes = 0;
    std::uint64_t seq = 0;
    // Counts every byte that ever arrived and is not reduced by eviction, unlike bytes, which
    // covers only the frames still held.
    std::atomic<std::uint64_t> received{0};

    void publish(std::string chunk) {
        received.fetch_add(chunk.size(), std::memory_order_relaxed);
        std::lock_guard lock(mutex);
        bytes += chunk.size();
        frames.emplace_back(++seq, std::move(chunk));
        // The shift binds before the comparison, so the limit is 4194304 bytes: exactly that many
        // stay, one more drops the oldest frame. The frame limit bounds the queue when chunks are
        // tiny. Since bytes is the sum of the held frames, an emptied queue has bytes at 0 and the
        // loop stops before front() could be called on it.
        while (bytes > 4u << 20 || frames.size() > 8192) {
            bytes -= frames.front().second.size();
            frames.pop_front();
        }
    }
};

struct Busy {
    std::shared_ptr<Ring> ring = std::make_shared<Ring>();
    // Expires once the last copy of the output callback is destroyed, which run_busy takes as the
    // end of the output. The int's value is never read.
    std::weak_ptr<int> reader_alive;
    std::optional<pty::PtyHandle> handle;
};

// The terminals' event loop, as the daemon gives its sessions one.
boost::asio::any_io_executor loop() {
    // Built on the first call and shared by every terminal after it, so 50 busy ones compete for a
    // single thread. The context is never deleted because the detached thread uses it until the
    // process ends, and the work guard keeps run() from returning while no terminal is open.
    static auto* io = [] {
        auto* c = new boost::asio::io_context(1);
        new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(c->get_executor());
        std::thread([c] { c->run(); }).detach();
        return c;
    }();
    return io->get_executor();
}

// Gives 0 when the process is gone or has no such line, so a shell that has exited lowers the
// average instead of stopping the run.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        // Skips the rest of the line, so that the next key read is the first word of a line and
        // not a value.
        in.ignore(4096, '\n');
    }
    return 0;
}

double run_busy(int terminals, std::size_t bytes_each) {
    std::vector<Busy> busy(terminals);
    // Started before the first spawn: the time covers starting all the terminals, and early ones
    // already produce output while later ones are being spawned.
    auto start = Clock::now();
    for (auto& b : busy) {
        // The callback takes a copy and this local one dies at the end of the iteration, leaving
        // the callback as the owner. Keeping another copy anywhere would make the wait below
        // endless.
        auto token = std::make_shared<int>(0);
        b.reader_alive = token;
        pty::PtySpawnRequest req;
        // tr swaps bytes one for one, so exactly bytes_each bytes are expected, after which the
        // command ends by itself.
        req.command = "sh";
        // Raw mode: the terminal passes the bytes through unchanged (no \n -> \r\n).
        req.args = {"-c", "stty raw -echo; head -c " + std::to_string(bytes_each) + " /dev/zero | tr '\\0' 'x'"};
        req.working_dir = "/tmp";
        req.on_output = [ring = b.ring, token](std::string chunk) { ring->publish(std::move(chunk)); };
        req.executor = loop();
        b.handle.emplace(pty::PtyHandle::spawn_pty(std::move(req)));
        pty::start_pty_exit_watch(b.handle->take_exit_watch(), [](auto) {});
    }
    // Waiting on the terminals in turn still gives the time of the slowest, to within about a
    // millisecond of polling.
    for (auto& b : busy) {
        while (!b.reader_alive.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::uint64_t total = 0;
    for (auto& b : busy) total += b.ring->received.load();
    // Decimal megabytes: 512 MiB prints as 536.9 MB, and 50 terminals of 32 MiB as 1677.7 MB. The
    // figure per PTY is the total rate divided evenly, not a measurement of each.
    double mb = static_cast<double>(total) / 1e6;
    std::printf("%2d busy PTY(s): %8.1f MB in %6.2f s = %7.1f MB/s total, %6.1f MB/s per PTY\n", terminals, mb, secs,
                mb / secs, mb / secs / terminals);
    return mb / secs;
}

void idle_memory(int sessions) {
    // This process plays the daemon, as the handles and rings live in it. Whatever the busy runs
    // left resident is already in this baseline.
    long before = rss_kib(::getpid());
    std::vector<pty::PtyHandle> handles;
    std::vector<std::shared_ptr<Ring>> rings;
    auto start = Clock::now();
    for (int i = 0; i < sessions; ++i) {
        auto ring = std::make_shared<Ring>();
        rings.push_back(ring);
        pty::PtySpawnRequest req;
        req.command = "sh";
        req.working_dir = "/tmp";
        req.on_output = [ring](std::string chunk) { ring->publish(std::move(chunk)); };
        req.executor = loop();
        handles.push_back(pty::PtyHandle::spawn_pty(std::move(req)));
        pty::start_pty_exit_watch(handles.back().take_exit_watch(), [](auto) {});
    }
    double spawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / sessions;
    // Let every shell print its prompt and settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long after = rss_kib(::getpid());
    long child_total = 0;
    // Resident size counts pages the shells share once in each of them, so the average is not what
    // one more shell would add to the machine.
    for (auto& h : handles) child_total += rss_kib(static_cast<pid_t>(*h.pid()));
    std::printf(
        "idle sessions: %d; daemon RSS +%ld KiB (%.1f KiB per session); "
        "child sh RSS %.1f KiB each; spawn %.2f ms each\n",
        sessions, after - before, static_cast<double>(after - before) / sessions,
        static_cast<double>(child_total) / sessions, spawn_ms);
    // These shells were given no command and would go on waiting for input. They are killed only
    // after both memory readings, which need them alive.
    for (auto& h : handles) pty::kill_pty_tree(h);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t single_mib = argc > 1 ? std::stoul(argv[1]) : 512;
    std::size_t each_mib = argc > 2 ? std::stoul(argv[2]) : 32;
    // The arguments are in MiB and the shift makes them bytes.
    run_busy(1, single_mib << 20);
    run_busy(50, each_mib << 20);
    idle_memory(100);
    return 0;
}
